#!/usr/bin/python3
"""Run by hand: our pipelines against stock GStreamer ones doing the same
visible work, at 4, 16 and 64 sources, in interleaved pairs of long runs.

  bench/density_bench.py main-job  [--build DIR] [--sources 4,16,64] [--pairs 3] [--seconds 10] [--quick]
  bench/density_bench.py converter [--build DIR] [--sources 4,16,64] [--pairs 3] [--frames 1000] [--quick]

main-job: three pipelines on the demo's clips (640x360, 25/1, H.264 in MP4
  and H.265 elementary, alternating; made once into DIR/bench/clips):
  - ours: the main job (build/bin/vorel-demo: decode, muxer 1920x1080,
    inference, analytics, boxes drawn, mosaic JPEGs of the first batch and
    every 10th after it, one demuxer branch per source);
  - ours without Gst-QvInfer: the pipeline the demo printed for that run
    (the first lines of its output), the Gst-QvInfer element left out, run
    by pipeline_count, which drops the batches before the tiler as the demo
    does (--gate tiler); there is nothing to draw without inference, so
    the demo's box probe has no part in it. The analytics element stays;
  - stock, what a user writes for the same visible work without inference,
    per source:
      filesrc ! qtdemux ! h264parse ! avdec_h264     (or h265parse ! avdec_h265)
        [! queue] ! videoscale ! 1920x1080 ! tee ! queue ! fakesink
                                             tee ! queue ! compositor
    and the compositor's 1280x720 mosaic (linear scaling into the tiles)
    ! videorate ! framerate=5/2 (every 10th mosaic) ! videoconvert ! NV12
    ! jpegenc quality=70 ! multifilesink async=false. Videorate's rate
    reaches the compositor through caps negotiation, so the compositor
    makes only the mosaics written (of the pictures 0, 10, 20, ..., as
    ours); every run counts the compositor's output buffers to check it.
    The multifilesink must not wait for a preroll: videorate holds its
    first mosaic until the next, which never comes while the fakesinks
    preroll.
  The stock pipeline's thread settings (avdec max-threads, videoscale
  n-threads, the mosaic's threads: compositor max-threads, its pads'
  converter threads and videoconvert n-threads) and a queue behind the
  decoder are swept with short runs, one setting at a time, and the
  fastest is kept. The clip length is then chosen so that each run lasts
  at least --seconds. The three run in interleaved rounds, quiet and then
  under a background load of 4 busy threads (bench/busy_threads, started
  before and stopped after each run); the sweep and the clip length of the
  quiet runs serve the loaded ones.
  Inference: build/bin/infer_cpu_bench gives, quiet and under the same
  load, the CPU a frame of Gst-QvInfer's qvinfer-thread at each source
  count and of its stages run on one thread (input, model, post-process),
  and bare OpenCV's forward of the same detector on one thread and
  with its default threads (the same at every source count: run once). A
  frame is one picture of one source: the main job infers every frame once
  (the detector takes batches of 4), the bare rows count 4 frames a
  forward pass. The main job's goal: its CPU a frame at most stock's plus
  1.2 times bare OpenCV's on one thread.
converter: N sources of 1280x720 I420 (videotestsrc) through upload,
  Gst-QvStreamMux 1920x1080, Gst-QvConverter RGB and a download to BGRx,
  against videoscale + videoconvert to 1920x1080 BGRx per source with the
  best n-threads of a short sweep; --frames per source.

Every run is timed as a whole process by /usr/bin/time (wall, user +
system CPU, peak resident memory); ours and stock alternate, round after
round (the order turned each round), and the figures are the medians. Each
run is checked for its visible work: the frames counted at every sink and
the JPEG files written, as many for stock as for ours (unless our muxer
made more batches than pictures: then ours writes a mosaic more for each
10 extra batches, which is said). Memory per source is the slope of the
median peaks between source counts.

Prints a table per source count; VOREL_BENCH_FORMAT=tsv prints
name<TAB>value lines instead (bench/run_all reads them). Progress goes to
stderr. --quick: 2 and 4 sources, one round of short runs (checks the
script, figures not worth quoting).
"""
import argparse
import contextlib
import fractions
import glob
import math
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORES = os.cpu_count() or 1
CLIP_WIDTH, CLIP_HEIGHT = 640, 360
# The demo makes its clips at 25 pictures a second.
CLIP_RATE = fractions.Fraction(25, 1)
MOSAIC_WIDTH, MOSAIC_HEIGHT = 1280, 720
EVERY = 10
BUSY_THREADS = 4
# The main job's CPU a frame may exceed stock's by this many times bare
# OpenCV's forward pass on one thread: inference, which stock does not do.
INFER_ALLOWANCE = 1.2
# Gst-QvInfer's stages as infer_cpu_bench's engine-one row times them on one thread.
ENGINE_STAGES = ("input", "model", "post")
# Clip lengths (pictures): few distinct ones, so that clips made once serve
# later runs; from 150 on, steps of at most 1.35 times, so that runs are
# not much longer than needed.
LADDER = [50, 100, 150, 200, 250, 300, 400, 500, 650, 800, 1000, 1200, 1500, 2000, 2500, 3000, 4000, 5000, 6500, 8000,
          10000, 12000, 16000, 20000]
CONDITIONS = [("quiet", ""), ("loaded", "loaded_")]


class Failed(Exception):
    pass


def say(text):
    print(text, file=sys.stderr, flush=True)


def ladder_up(pictures):
    for p in LADDER:
        if p >= pictures:
            return p
    return LADDER[-1]


class BackgroundLoad:
    """bench/busy_threads for the length of a with-block. It ends when its
    standard input does, so also when this script dies."""

    def __init__(self, program):
        self.program = program

    def __enter__(self):
        self.proc = subprocess.Popen([self.program, str(BUSY_THREADS)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if not self.proc.stdout.readline().startswith("busy"):
            self.proc.kill()
            self.proc.wait()
            raise Failed(f"{self.program} did not start its threads")
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        return False


class Runner:
    """Runs programs under /usr/bin/time in an environment that finds the
    build's plug-ins, quiet or under the background load."""

    def __init__(self, build, tmp):
        self.build = build
        self.tmp = tmp
        self.env = dict(os.environ)
        self.env["GST_PLUGIN_PATH"] = os.path.join(build, "plugins")
        self.env.setdefault("GST_REGISTRY_1_0", os.path.join(tmp, "registry.bin"))
        self.env.pop("VOREL_BENCH_FORMAT", None)
        self.timing = os.path.join(tmp, "time.txt")
        self.busy = os.path.join(build, "bin", "busy_threads")

    def load(self, loaded):
        return BackgroundLoad(self.busy) if loaded else contextlib.nullcontext()

    def plain(self, cmd, env=None):
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env or self.env)
        if done.returncode != 0:
            raise Failed(f"{' '.join(cmd[:3])} ... exited with {done.returncode}:\n{done.stderr[-2000:]}")
        return done.stdout

    def timed(self, cmd):
        """(wall s, user + system s, peak KiB, stdout) of one run."""
        out = self.plain(["/usr/bin/time", "-o", self.timing, "-f", "%e %U %S %M"] + cmd)
        with open(self.timing) as f:
            wall, user, system, kib = (float(x) for x in f.read().split()[-4:])
        return wall, user + system, kib, out


class Sample:
    def __init__(self, frames, wall, cpu, kib, batches=None, written=None):
        self.frames, self.wall, self.cpu, self.kib = frames, wall, cpu, kib
        # Main job: batches (mosaics) made and pictures written.
        self.batches, self.written = batches, written

    @property
    def fps(self):
        return self.frames / self.wall

    @property
    def cpu_ms(self):
        return 1e3 * self.cpu / self.frames

    @property
    def mib(self):
        return self.kib / 1024

    def __str__(self):
        return f"{self.wall:.1f} s, {self.fps:.1f} frames/s, {self.cpu_ms:.2f} CPU ms a frame, {self.mib:.0f} MiB"


def counts(text):
    out = {}
    for line in text.splitlines():
        parts = line.split("\t")
        if len(parts) == 2:
            try:
                out[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return out


def jpeg_files(directory):
    return len(glob.glob(os.path.join(directory, "output_*.jpg")))


def grid(n):
    """Rows and columns of the mosaic, as the tiler lays them out."""
    rows = max(1, math.isqrt(n))
    columns = max(rows, -(-n // rows))
    return rows, columns


def sweep(label, settings, choices, measure):
    """Coordinate search: one setting at a time over its choices, the rest
    fixed at the best so far; one short run each. Returns the best settings
    and their frames per second."""
    best = dict(settings)
    best_fps = measure(best)
    say(f"  {label} {describe(best)}: {best_fps:.1f} frames/s")
    for key, values in choices:
        for v in values:
            if v == best[key]:
                continue
            trial = dict(best, **{key: v})
            fps = measure(trial)
            say(f"  {label} {describe(trial)}: {fps:.1f} frames/s")
            if fps > best_fps:
                best, best_fps = trial, fps
    return best, best_fps


def describe(settings):
    return ", ".join(f"{k} {v}" for k, v in settings.items())


def interleaved(rounds, runners, first=0, note=""):
    """Runs each of runners [(label, run)] once a round, the order turned
    by one every round (rounds numbered from first): label -> samples."""
    samples = {label: [] for label, _ in runners}
    for p in range(first, first + rounds):
        k = p % len(runners)
        for label, run in runners[k:] + runners[:k]:
            s = run()
            samples[label].append(s)
            say(f"  round {p + 1}{note}, {label}: {s}")
    return samples


def medians(samples):
    return (statistics.median(s.fps for s in samples), statistics.median(s.cpu_ms for s in samples),
            statistics.median(s.mib for s in samples), statistics.median(s.wall for s in samples))


# ------------------------------------------------------------- main job

def launch_words(text):
    """The words of the gst-launch-1.0 command the demo prints first, as
    gst-launch-1.0 would get them, without its options."""
    lines = text.splitlines()
    try:
        first = lines.index("Pipeline (a shell command):") + 1
        last = lines.index("", first)
    except ValueError:
        raise Failed(f"the demo did not print its pipeline:\n{text[:1500]}") from None
    words = shlex.split("\n".join(lines[first:last]).replace("\\\n", " "))
    if "gst-launch-1.0" not in words:
        raise Failed(f"the demo's pipeline is no gst-launch-1.0 command:\n{text[:1500]}")
    words = words[words.index("gst-launch-1.0") + 1:]
    while words and words[0].startswith("-"):
        words.pop(0)
    return words


def without_infer(words):
    """The description with the Gst-QvInfer element (and its link) left out."""
    if words.count("Gst-QvInfer") != 1 or "Gst-QvAnalytics" not in words or "tiler" not in " ".join(words):
        raise Failed("the demo's pipeline has not one Gst-QvInfer before Gst-QvAnalytics and a tiler: "
                     + " ".join(words)[:1500])
    start = words.index("Gst-QvInfer")
    link = words.index("!", start)
    return words[:start] + words[link + 1:]


class MainJob:
    KINDS = [("ours", "ours"), ("noinfer", "without Gst-QvInfer"), ("stock", "stock")]

    def __init__(self, runner, args):
        self.r = runner
        self.args = args
        self.demo = os.path.join(runner.build, "bin", "vorel-demo")
        self.count = os.path.join(runner.build, "bin", "pipeline_count")
        self.infer_bench = os.path.join(runner.build, "bin", "infer_cpu_bench")
        self.clips_dir = os.path.join(runner.build, "bench", "clips")
        self.out = os.path.join(runner.tmp, "out")
        # Sources -> (pictures, words) of the last pipeline the demo printed.
        self.printed = {}

    def clips(self, pictures):
        """The demo's two clips of this length (made by the demo once):
        [(path, codec, demuxer)]."""
        index = os.path.join(self.clips_dir, f"index-{CLIP_WIDTH}x{CLIP_HEIGHT}-{pictures}.txt")
        if os.path.exists(index):
            with open(index) as f:
                clips = [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]
            if all(os.path.exists(c[0]) for c in clips):
                return clips
        say(f"  making the demo's clips of {pictures} pictures")
        os.makedirs(self.clips_dir, exist_ok=True)
        text = self.r.plain([self.demo, "--sources", "2", "--frames", str(pictures), "--clip-width", str(CLIP_WIDTH),
                             "--clip-height", str(CLIP_HEIGHT), "--clips", self.clips_dir,
                             "--out", os.path.join(self.r.tmp, "making")])
        clips = []
        for m in re.finditer(r"(H\.26[45]) (?:in (\w+) |elementary stream )(\S+) \(\d+x\d+\): sources", text):
            codec = "h264" if m.group(1) == "H.264" else "h265"
            clips.append((os.path.join(self.clips_dir, m.group(3)), codec, m.group(2) or ""))
        if len(clips) != 2 or clips[0][1] != "h264" or not clips[0][2]:
            raise Failed(f"the demo did not name its H.264 (MP4) and H.265 clips:\n{text[-1500:]}")
        with open(index, "w") as f:
            f.write("".join("\t".join(c) + "\n" for c in clips))
        return clips

    @staticmethod
    def pictures_written(batches):
        """The first batch and every EVERY-th after it."""
        return -(-batches // EVERY)

    def ours(self, n, pictures):
        self.clips(pictures)  # made before the timed run
        shutil.rmtree(self.out, ignore_errors=True)
        wall, cpu, kib, text = self.r.timed([self.demo, "--sources", str(n), "--frames", str(pictures),
                                             "--clip-width", str(CLIP_WIDTH), "--clip-height", str(CLIP_HEIGHT),
                                             "--every", str(EVERY), "--clips", self.clips_dir, "--out", self.out])
        self.printed[n] = (pictures, launch_words(text))
        frames = re.search(r"Frames:\s+(\d+) in (\d+) batches", text)
        demuxed = re.search(r"Demuxed:\s+(\d+) frames on (\d+) source branches", text)
        pictures_line = re.search(r"Pictures:\s+(\d+) mosaics", text)
        if not (frames and demuxed and pictures_line):
            raise Failed(f"the demo's summary is missing:\n{text[-1500:]}")
        total, batches = int(frames.group(1)), int(frames.group(2))
        written = int(pictures_line.group(1))
        if total != n * pictures or int(demuxed.group(1)) != n * pictures:
            raise Failed(f"ours, {n} sources: {total} frames analysed, {demuxed.group(1)} demuxed, "
                         f"not {n * pictures}")
        if written != self.pictures_written(batches) or jpeg_files(self.out) != written:
            raise Failed(f"ours, {n} sources: {batches} mosaics, {written} pictures reported, "
                         f"{jpeg_files(self.out)} files")
        return Sample(total, wall, cpu, kib, batches, written)

    def no_infer(self, n, pictures):
        """The pipeline the demo printed for n sources, on clips of this
        length, without Gst-QvInfer."""
        if n not in self.printed:
            raise Failed(f"no pipeline printed by the demo for {n} sources yet")
        printed_pictures, words = self.printed[n]
        for (old, _, _), (new, _, _) in zip(self.clips(printed_pictures), self.clips(pictures)):
            words = [w.replace(old, new) for w in words]
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        wall, cpu, kib, text = self.r.timed([self.count, "--every", str(EVERY), "--gate", "tiler"]
                                            + without_infer(words))
        c = counts(text)
        short = [i for i in range(n) if c.get(f"out_{i}_frames") != pictures]
        if short:
            raise Failed(f"without Gst-QvInfer, {n} sources: demuxer branches {short} did not get {pictures} frames")
        batches, passed = int(c.get("gate_buffers", 0)), int(c.get("gate_passed", 0))
        if batches < pictures or passed != self.pictures_written(batches) or jpeg_files(self.out) != passed:
            raise Failed(f"without Gst-QvInfer, {n} sources: {batches} batches at the tiler, {passed} let in, "
                         f"{jpeg_files(self.out)} files")
        return Sample(n * pictures, wall, cpu, kib, batches, passed)

    def stock_text(self, n, clips, s):
        rows, columns = grid(n)
        tw, th = MOSAIC_WIDTH // columns, MOSAIC_HEIGHT // rows
        mosaic_threads = s["mosaic threads"]
        written_rate = CLIP_RATE / EVERY
        config = ('"GstVideoConverter, resampler-method=(GstVideoResamplerMethod)linear, '
                  f'threads=(uint){mosaic_threads}"')
        p = [f"compositor name=mosaic background=black max-threads={mosaic_threads}"]
        for i in range(n):
            p.append(f"sink_{i}::xpos={(i % columns) * tw} sink_{i}::ypos={(i // columns) * th} "
                     f"sink_{i}::width={tw} sink_{i}::height={th} sink_{i}::converter-config={config}")
        # The counter on videorate's input counts the mosaics composed.
        p.append(f"! video/x-raw,format=I420,width={MOSAIC_WIDTH},height={MOSAIC_HEIGHT} "
                 f"! videorate name=out_mosaics ! video/x-raw,framerate={written_rate.numerator}/"
                 f"{written_rate.denominator} "
                 f"! videoconvert n-threads={mosaic_threads} ! video/x-raw,format=NV12 ! jpegenc quality=70 "
                 f"! multifilesink name=out_pictures async=false index=1 "
                 f"location=\"{os.path.join(self.out, 'output_%d.jpg')}\"")
        for i in range(n):
            path, codec, demuxer = clips[i % len(clips)]
            b = f"filesrc location=\"{path}\" ! "
            if demuxer:
                b += f"{demuxer} ! "
            b += f"{codec}parse ! avdec_{codec} max-threads={s['avdec threads']} ! "
            if s["queue after decoder"]:
                b += "queue ! "
            b += (f"videoscale method=bilinear n-threads={s['scale threads']} ! video/x-raw,width=1920,height=1080 "
                  f"! tee name=t{i} t{i}. ! queue ! fakesink name=out_{i} sync=false t{i}. ! queue ! mosaic.sink_{i}")
            p.append(b)
        return " ".join(p)

    def stock(self, n, pictures, settings):
        clips = self.clips(pictures)
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        wall, cpu, kib, text = self.r.timed([self.count, self.stock_text(n, clips, settings)])
        c = counts(text)
        short = [i for i in range(n) if c.get(f"out_{i}_frames") != pictures]
        if short:
            raise Failed(f"stock, {n} sources: sinks {short} did not get {pictures} frames")
        mosaics, written = int(c.get("out_mosaics_buffers", 0)), int(c.get("out_pictures_buffers", 0))
        if mosaics != self.pictures_written(pictures) or written != mosaics or jpeg_files(self.out) != written:
            raise Failed(f"stock, {n} sources: {mosaics} mosaics composed, {written} pictures encoded, "
                         f"{jpeg_files(self.out)} files, not {self.pictures_written(pictures)}")
        return Sample(n * pictures, wall, cpu, kib, pictures, written)

    def infer_cpu(self, rows, n, loaded):
        """infer_cpu_bench's figures for these rows at n sources."""
        cmd = [self.infer_bench, "--sources", str(n), "--seconds", f"{self.args.seconds:g}",
               "--runs", str(self.args.pairs), "--rows", rows]
        with self.r.load(loaded):
            return counts(self.r.plain(cmd, dict(self.r.env, VOREL_BENCH_FORMAT="tsv")))

    @staticmethod
    def same_pictures(n, samples):
        """Stock writes as many pictures as ours whenever our muxer made one
        batch a picture."""
        stock = samples["stock"][0].written
        for label in ("ours", "noinfer"):
            for s in samples[label]:
                if s.batches == s.frames // n and s.written != stock:
                    raise Failed(f"{n} sources: {label} wrote {s.written} pictures, stock {stock}")
                if s.batches != s.frames // n:
                    say(f"  note: {label} made {s.batches} batches of {s.frames // n} pictures a source and "
                        f"wrote {s.written} pictures, stock {stock}")

    def measure(self, n):
        quick, target = self.args.quick, self.args.seconds
        say(f"main job against stock, {n} sources")
        # A first short stock run sizes the sweep's runs (a few seconds).
        base = {"avdec threads": 1, "scale threads": 1, "queue after decoder": 0, "mosaic threads": 1}
        probe = self.stock(n, 50 if quick else ladder_up(500 / n), base)
        sweep_pictures = 50 if quick else ladder_up(3 * probe.fps / n)
        choices = [("avdec threads", [1, 2, 0]), ("scale threads", [1, 2, CORES]), ("queue after decoder", [0, 1]),
                   ("mosaic threads", [1, CORES])]
        best, best_fps = sweep(f"stock, {sweep_pictures} pictures a source:", base, choices,
                               lambda s: self.stock(n, sweep_pictures, s).fps)
        rates = [best_fps]
        for label, run in (("ours", self.ours), ("without Gst-QvInfer", self.no_infer)):
            rates.append(run(n, sweep_pictures).fps)
            say(f"  {label}, {sweep_pictures} pictures a source: {rates[-1]:.1f} frames/s")
        pictures = ladder_up(1.3 * target * max(rates) / n)
        say(f"  {self.args.pairs} rounds of {pictures} pictures a source, stock: {describe(best)}")

        def runners(loaded):
            def under_load(run):
                def loaded_run():
                    with self.r.load(loaded):
                        return run()
                return loaded_run
            return [("ours", under_load(lambda: self.ours(n, pictures))),
                    ("noinfer", under_load(lambda: self.no_infer(n, pictures))),
                    ("stock", under_load(lambda: self.stock(n, pictures, best)))]

        for attempt in range(3):
            first = interleaved(1, runners(False))
            shortest = min(s.wall for v in first.values() for s in v)
            if shortest >= target or pictures == LADDER[-1] or attempt == 2:
                break
            pictures = ladder_up(pictures * 1.15 * target / shortest)
            say(f"  a run took {shortest:.1f} s, under {target:g} s: again with clips of {pictures} pictures")
        more = interleaved(self.args.pairs - 1, runners(False), first=1)
        quiet = {k: first[k] + more[k] for k in first}
        loaded = interleaved(self.args.pairs, runners(True), note=f" under {BUSY_THREADS} busy threads")
        for samples in (quiet, loaded):
            self.same_pictures(n, samples)
        infer = {}
        for condition, _ in CONDITIONS:
            say(f"  infer_cpu_bench, Gst-QvInfer at {n} sources, {condition}")
            infer[condition] = self.infer_cpu("element,engine-one", n, condition == "loaded")
        return {"pictures": pictures, "best": best, "quiet": quiet, "loaded": loaded, "infer": infer}

    def run(self, sources):
        bare = {}
        for condition, _ in CONDITIONS:
            say(f"infer_cpu_bench, bare OpenCV, {condition}")
            bare[condition] = self.infer_cpu("opencv-one,opencv-default", sources[0], condition == "loaded")
        return {"bare": bare, "counts": {n: self.measure(n) for n in sources}}

    def report(self, results, tsv):
        bare, per_count = results["bare"], results["counts"]
        ns = sorted(per_count)
        figures, lines = [], []
        for condition, prefix in CONDITIONS:
            one = bare[condition]["opencv_one_cpu_ms_per_frame"]
            figures += [(f"{prefix}opencv_one_cpu_ms", one),
                        (f"{prefix}opencv_default_cpu_ms", bare[condition]["opencv_default_cpu_ms_per_frame"])]
        for n in ns:
            r = per_count[n]
            figures += [(f"pictures_{n}", r["pictures"]), (f"pairs_{n}", len(r["quiet"]["ours"]))]
            figures += [(f"stock_{SETTING_NAMES[k]}_{n}", v) for k, v in r["best"].items()]
            for condition, prefix in CONDITIONS:
                for kind, _ in self.KINDS:
                    fps, cpu, mib, wall = medians(r[condition][kind])
                    figures += [(f"{prefix}{kind}_fps_{n}", fps), (f"{prefix}{kind}_cpu_ms_{n}", cpu),
                                (f"{prefix}{kind}_peak_mib_{n}", mib), (f"{prefix}{kind}_seconds_{n}", wall)]
                one = bare[condition]["opencv_one_cpu_ms_per_frame"]
                stock_cpu = medians(r[condition]["stock"])[1]
                e = r["infer"][condition]
                figures += [(f"{prefix}cpu_ms_goal_{n}", stock_cpu + INFER_ALLOWANCE * one),
                            (f"{prefix}element_cpu_ms_{n}", e["element_cpu_ms_per_frame"]),
                            (f"{prefix}element_model_cpu_ms_{n}", e["element_model_threads_cpu_ms_per_frame"]),
                            (f"{prefix}element_model_threads_{n}", e["element_model_threads"])]
                figures += [(f"{prefix}engine_one_{stage}_cpu_ms_{n}", e[f"engine_one_{stage}_cpu_ms_per_frame"])
                            for stage in ENGINE_STAGES]
        for few, many in zip(ns, ns[1:]):
            for condition, prefix in CONDITIONS:
                for kind in ("ours", "stock"):
                    slope = (medians(per_count[many][condition][kind])[2]
                             - medians(per_count[few][condition][kind])[2]) / (many - few)
                    figures.append((f"{prefix}{kind}_mib_per_source_{few}_{many}", slope))
        if tsv:
            print("\n".join(f"{k}\t{v:.6g}" for k, v in figures))
            return
        f = dict(figures)
        head = f"{'':24}" + "".join(f"{'  ' + c + ': ours':>17}{'no infer':>10}{'stock':>10}" for c in ("quiet", "loaded"))
        for n in ns:
            lines.append(f"{n} sources, {f[f'pictures_{n}']:.0f} pictures each, medians of {f[f'pairs_{n}']:.0f} "
                         f"rounds; stock: {describe(per_count[n]['best'])}; loaded: {BUSY_THREADS} busy threads")
            lines.append(head)
            for what, key, digits in (("frames/s", "fps", 1), ("CPU ms a frame", "cpu_ms", 2),
                                      ("peak MiB", "peak_mib", 0), ("run seconds", "seconds", 1)):
                row = f"  {what:22}"
                for _, prefix in CONDITIONS:
                    row += "".join(f"{f[f'{prefix}{kind}_{key}_{n}']:{17 if kind == 'ours' else 10}.{digits}f}"
                                   for kind, _ in self.KINDS)
                lines.append(row)
            for condition, prefix in CONDITIONS:
                g = lambda key: f[f"{prefix}{key}_{n}"]
                lines.append(f"  {condition}: ours / stock frames/s {g('ours_fps') / g('stock_fps'):.2f} (goal >= 0.67); "
                             f"without Gst-QvInfer / stock frames/s {g('noinfer_fps') / g('stock_fps'):.2f} (>= 1), "
                             f"CPU {g('noinfer_cpu_ms') / g('stock_cpu_ms'):.2f} (<= 1)")
                lines.append(f"  {condition}: ours CPU ms a frame {g('ours_cpu_ms'):.2f}, goal <= stock + "
                             f"{INFER_ALLOWANCE:g} x bare OpenCV one thread = {g('cpu_ms_goal'):.2f}")
                share = g('ours_cpu_ms') - g('noinfer_cpu_ms')
                lines.append(f"  {condition}: Gst-QvInfer in the main job (with minus without) {share:.2f} CPU ms "
                             f"a frame, / bare OpenCV one thread {share / f[f'{prefix}opencv_one_cpu_ms']:.2f} "
                             f"(goal <= 1.2); its qvinfer-thread alone {g('element_model_cpu_ms'):.2f} (batch "
                             f"parts run on the pool), its pipeline {g('element_cpu_ms'):.2f}")
                stages = [g(f"engine_one_{stage}_cpu_ms") for stage in ENGINE_STAGES]
                lines.append(f"  {condition}: its stages on one thread, CPU ms a frame (/ bare OpenCV one thread): "
                             + ", ".join(f"{stage} {ms:.2f} ({ms / f[f'{prefix}opencv_one_cpu_ms']:.2f})"
                                         for stage, ms in zip(ENGINE_STAGES, stages))
                             + f"; the rest of the share (threads, hand-offs) {share - sum(stages):.2f}")
        for condition, prefix in CONDITIONS:
            lines.append(f"bare OpenCV forward, {condition}: one thread {f[f'{prefix}opencv_one_cpu_ms']:.2f}, default "
                         f"threads {f[f'{prefix}opencv_default_cpu_ms']:.2f} CPU ms a frame")
            for few, many in zip(ns, ns[1:]):
                lines.append(f"memory each source adds from {few} to {many} sources, {condition}: ours "
                             f"{f[f'{prefix}ours_mib_per_source_{few}_{many}']:.1f} MiB, stock "
                             f"{f[f'{prefix}stock_mib_per_source_{few}_{many}']:.1f} MiB")
        print("\n".join(lines))


# ------------------------------------------------------------- converter

class Converter:
    def __init__(self, runner, args):
        self.r = runner
        self.args = args
        self.count = os.path.join(runner.build, "bin", "pipeline_count")

    @staticmethod
    def source(pictures):
        return f"videotestsrc num-buffers={pictures} ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! "

    def ours(self, n, pictures):
        # The download carries no batch metadata: the frames are counted in
        # the batches after the muxer, and every batch at the sink.
        p = ["Gst-QvStreamMux name=m width=1920 height=1080 live-source=false batched-push-timeout=40 "
             "! identity name=out_batches ! Gst-QvConverter ! video/x-raw(memory:QVMM),format=RGB "
             "! Gst-QvConverter ! video/x-raw,format=BGRx ! fakesink name=out_0 sync=false"]
        for i in range(n):
            p.append(self.source(pictures) + f"Gst-QvConverter ! video/x-raw(memory:QVMM),format=I420 ! m.sink_{i}")
        wall, cpu, kib, text = self.r.timed([self.count, " ".join(p)])
        c = counts(text)
        frames, batches, sunk = c.get("out_batches_frames"), c.get("out_batches_buffers"), c.get("out_0_buffers")
        if frames != n * pictures or sunk != batches:
            raise Failed(f"ours, {n} sources: {frames} frames in {batches} batches from the muxer, {sunk} batches at "
                         f"the sink, not {n * pictures} frames")
        return Sample(n * pictures, wall, cpu, kib)

    def stock(self, n, pictures, threads):
        p = [self.source(pictures) + f"videoscale method=bilinear n-threads={threads} "
             f"! video/x-raw,width=1920,height=1080 ! videoconvert n-threads={threads} ! video/x-raw,format=BGRx "
             f"! fakesink name=out_{i} sync=false" for i in range(n)]
        wall, cpu, kib, text = self.r.timed([self.count, " ".join(p)])
        c = counts(text)
        short = [i for i in range(n) if c.get(f"out_{i}_frames") != pictures]
        if short:
            raise Failed(f"stock, {n} sources: sinks {short} did not get {pictures} frames")
        return Sample(n * pictures, wall, cpu, kib)

    def measure(self, n):
        say(f"converter pipeline against stock, {n} sources")
        sweep_pictures = 30 if self.args.quick else 200
        best, _ = sweep(f"stock, {sweep_pictures} frames a source:", {"threads": 1},
                        [("threads", sorted({1, max(1, CORES // n), CORES}))],
                        lambda s: self.stock(n, sweep_pictures, s["threads"]).fps)
        pictures = self.args.frames
        say(f"  {self.args.pairs} pairs of {pictures} frames a source, stock: {describe(best)}")
        got = interleaved(self.args.pairs, [("ours", lambda: self.ours(n, pictures)),
                                            ("stock", lambda: self.stock(n, pictures, best["threads"]))])
        return pictures, best, got["ours"], got["stock"]

    def run(self, sources):
        return {n: self.measure(n) for n in sources}

    @staticmethod
    def report(results, tsv):
        report(results, tsv)


# ------------------------------------------------------------- output

SETTING_NAMES = {"avdec threads": "avdec_threads", "scale threads": "scale_threads",
                 "queue after decoder": "queue_after_decoder", "mosaic threads": "mosaic_threads",
                 "threads": "threads"}


def report(results, tsv):
    ns = sorted(results)
    peaks = {}
    lines = []
    for n in ns:
        pictures, best, a, b = results[n]
        ofps, ocpu, omib, owall = medians(a)
        sfps, scpu, smib, swall = medians(b)
        peaks[n] = (omib, smib)
        if tsv:
            figures = {"pictures": pictures, "ours_fps": ofps, "stock_fps": sfps, "ours_cpu_ms": ocpu,
                       "stock_cpu_ms": scpu, "ours_peak_mib": omib, "stock_peak_mib": smib,
                       "ours_seconds": owall, "stock_seconds": swall, "pairs": len(a)}
            figures.update({f"stock_{SETTING_NAMES[k]}": v for k, v in best.items()})
            lines += [f"{k}_{n}\t{v:.6g}" for k, v in figures.items()]
        else:
            lines.append(f"{n} sources, {pictures} frames each, medians of {len(a)} pairs; stock: {describe(best)}")
            lines.append(f"  frames/s        ours {ofps:9.1f}   stock {sfps:9.1f}   ratio {ofps / sfps:.2f}")
            lines.append(f"  CPU ms a frame  ours {ocpu:9.2f}   stock {scpu:9.2f}   ratio {ocpu / scpu:.2f}")
            lines.append(f"  peak MiB        ours {omib:9.0f}   stock {smib:9.0f}   ratio {omib / smib:.2f}")
            lines.append(f"  run seconds     ours {owall:9.1f}   stock {swall:9.1f}")
    for few, many in zip(ns, ns[1:]):
        o = (peaks[many][0] - peaks[few][0]) / (many - few)
        s = (peaks[many][1] - peaks[few][1]) / (many - few)
        if tsv:
            lines += [f"ours_mib_per_source_{few}_{many}\t{o:.6g}", f"stock_mib_per_source_{few}_{many}\t{s:.6g}"]
        else:
            lines.append(f"memory each source adds from {few} to {many} sources: ours {o:.1f} MiB, stock {s:.1f} MiB")
    print("\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1], formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("kind", choices=["main-job", "converter"])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--sources", default="")
    ap.add_argument("--pairs", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=0, help="main-job: least length of a run (default 10)")
    ap.add_argument("--frames", type=int, default=0, help="converter: frames per source (default 1000)")
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    args.sources = [int(x) for x in args.sources.split(",") if x] or ([2, 4] if args.quick else [4, 16, 64])
    args.pairs = args.pairs or (1 if args.quick else 3)
    args.seconds = args.seconds or (2 if args.quick else 10)
    args.frames = args.frames or (100 if args.quick else 1000)
    build = os.path.abspath(args.build)
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True,
                       stdout=subprocess.DEVNULL)
    targets = ["pipeline_count", "vorel_streammux", "vorel_converter"]
    if args.kind == "main-job":
        targets += ["vorel-demo", "vorel_infer", "vorel_analytics", "vorel_vpudecode", "vorel_tiler",
                    "vorel_streamdemux", "vorel_jpuencode", "busy_threads", "infer_cpu_bench"]
    subprocess.run(["cmake", "--build", build, "-j", "4", "--target"] + targets, check=True, stdout=subprocess.DEVNULL)

    # A termination unwinds like Ctrl-C: the running child and the
    # background load are stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    tmp = tempfile.mkdtemp(prefix="vorel-density-")
    try:
        runner = Runner(build, tmp)
        bench = MainJob(runner, args) if args.kind == "main-job" else Converter(runner, args)
        results = bench.run(args.sources)
    except Failed as e:
        say(f"failed: {e}")
        return 1
    except KeyboardInterrupt:
        say("interrupted")
        return 130
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    bench.report(results, os.environ.get("VOREL_BENCH_FORMAT") == "tsv")
    return 0


if __name__ == "__main__":
    sys.exit(main())
