#!/usr/bin/env bash
# Steps of the installation test (see CMakeLists.txt beside it for the
# environment): install, layout, gst_tools, demo, examples, system_prefix.
set -euo pipefail

PREFIX=$WORK/prefix
PLUGINS=$PREFIX/$LIBDIR/gstreamer-1.0

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs a command as a user of the installation would: the plug-in folder on
# GST_PLUGIN_PATH, no LD_LIBRARY_PATH; with a registry of the step's own.
as_user() {
  local preload=()
  [ -n "$SANITIZER_RUNTIME" ] && preload=(LD_PRELOAD="$SANITIZER_RUNTIME")
  env -u LD_LIBRARY_PATH -u GST_PLUGIN_SYSTEM_PATH_1_0 -u GST_REGISTRY_FORK \
    GST_PLUGIN_PATH="$PLUGINS" GST_REGISTRY_1_0="$WORK/registry-$STEP.bin" "${preload[@]}" "$@"
}

step_install() {
  rm -rf "$WORK"
  mkdir -p "$WORK"
  # A prefix relative to the current folder, as a user may type it.
  (cd "$WORK" && cmake --install "$BUILD_DIR" --prefix "$(basename "$PREFIX")") >"$WORK/install.log"
}

step_layout() {
  # The plug-ins, each finding the project's libraries one folder up.
  local count
  count=$(find "$PLUGINS" -maxdepth 1 -name 'libvorel_*.so' -type f | wc -l)
  [ "$count" -eq "$PLUGIN_COUNT" ] || fail "$count plug-ins in $PLUGINS, expected $PLUGIN_COUNT"
  local f
  for f in "$PLUGINS"/*.so; do
    readelf -d "$f" | grep -q 'R.*PATH.*\[\$ORIGIN/\.\.\]' || fail "$f: no \$ORIGIN/.. run path"
  done
  # Versioned shared libraries: lib<x>.so -> lib<x>.so.1 -> lib<x>.so.<version>.
  local libs=0 lib soname
  for lib in "$PREFIX/$LIBDIR"/lib*.so; do
    libs=$((libs + 1))
    soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    [ "$soname" = "$(basename "$lib").1" ] || fail "$lib: soname '$soname'"
    [ -L "$lib" ] && [ -L "$PREFIX/$LIBDIR/$soname" ] || fail "$lib: not a link to its soname"
    [ -f "$lib.$PROJECT_VERSION" ] && [ ! -L "$lib.$PROJECT_VERSION" ] || fail "$lib.$PROJECT_VERSION missing"
  done
  [ "$libs" -ge 2 ] || fail "only $libs shared libraries in $PREFIX/$LIBDIR"
  # pkg-config files of the prefix actually installed to.
  local pc
  for pc in vorel_meta_base vorel_bufsurftransform; do
    [ "$(PKG_CONFIG_PATH="$PREFIX/$LIBDIR/pkgconfig" pkg-config --variable=prefix "$pc")" = "$PREFIX" ] ||
      fail "$pc.pc: prefix is not $PREFIX"
    [ -f "$(PKG_CONFIG_PATH="$PREFIX/$LIBDIR/pkgconfig" pkg-config --variable=libdir "$pc")/lib$pc.so" ] ||
      fail "$pc.pc: libdir does not hold lib$pc.so"
  done
  # The demo's detector configuration names the installed model and labels.
  local config=$PREFIX/$DATADIR/vorel-demo/config_infer_detector.json
  grep -q "\"$PREFIX/$DATADIR/vorel-demo/detector.onnx\"" "$config" || fail "$config names another model"
  grep -q "\"$PREFIX/$DATADIR/vorel-demo/labels_detector.txt\"" "$config" || fail "$config names other labels"
  # Every file once: no two installed files with the same content.
  local twins
  twins=$(find "$PREFIX" -type f -size +0 -exec md5sum {} + | sort | uniq -D -w 32 || true)
  [ -z "$twins" ] || fail "files installed more than once:"$'\n'"$twins"
}

step_gst_tools() {
  local factory out
  for factory in $FACTORIES; do
    out=$(as_user gst-inspect-1.0 "$factory") || fail "gst-inspect-1.0 $factory"
    grep -q "Filename *$PLUGINS/" <<<"$out" || fail "$factory not loaded from $PLUGINS"
  done
  # A short pipeline: upload, batch, convert, download; then the installed
  # detector configuration on the same frames.
  as_user gst-launch-1.0 -q \
    videotestsrc num-buffers=10 ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 \
    ! Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=I420' ! m.sink_0 \
    Gst-QvStreamMux name=m width=320 height=240 live-source=false \
    ! Gst-QvConverter ! 'video/x-raw(memory:QVMM),format=RGB' \
    ! Gst-QvInfer config-file-path="$PREFIX/$DATADIR/vorel-demo/config_infer_detector.json" \
    ! Gst-QvConverter ! video/x-raw,format=BGRx ! fakesink >"$WORK/launch.log" 2>&1 ||
    { cat "$WORK/launch.log" >&2; fail "gst-launch-1.0 of the installed plug-ins"; }
}

step_demo() {
  # Run from elsewhere: the demo finds its data beside its own binary.
  local out=$WORK/demo-out
  (cd / && as_user "$PREFIX/$BINDIR/vorel-demo" --sources 2 --frames 60 --out "$out") >"$WORK/demo.log" 2>&1 ||
    { cat "$WORK/demo.log" >&2; fail "the installed demo"; }
  ls "$out"/output_*.jpg >/dev/null || fail "the installed demo wrote no picture"
}

step_examples() {
  # The installed examples, built where they were installed with the command
  # their Makefile gives (PKG_CONFIG_PATH on make's command line only), then
  # run from there on the installed plug-ins with the configuration installed
  # beside them, whose paths resolve from that folder.
  local ex=$PREFIX/$DOCDIR/examples
  (cd "$ex" && env -u PKG_CONFIG_PATH make PKG_CONFIG_PATH="$PREFIX/$LIBDIR/pkgconfig") >"$WORK/examples.log" 2>&1 ||
    { cat "$WORK/examples.log" >&2; fail "building the installed examples"; }
  local out
  out=$(cd "$ex" && as_user ./meta_reader -n 3 config_infer_boxes_scores.json) ||
    fail "the installed examples' reader"
  [ "$(grep -c '^  object class 0 label "ball"' <<<"$out")" -eq 3 ] || fail "reader output:"$'\n'"$out"
  grep -qx '3 frames' <<<"$out" || fail "reader output:"$'\n'"$out"
}

step_system_prefix() {
  # Installing to GStreamer's own prefix (staged with DESTDIR) puts the
  # plug-ins into GStreamer's plug-in folder.
  local stage=$WORK/stage
  rm -rf "$stage"
  DESTDIR=$stage cmake --install "$BUILD_DIR" --prefix "$GST_PREFIX/" >"$WORK/install-system.log"
  local count
  count=$(find "$stage$GST_PLUGINS_DIR" -maxdepth 1 -name 'libvorel_*.so' -type f | wc -l)
  [ "$count" -eq "$PLUGIN_COUNT" ] || fail "$count plug-ins in $stage$GST_PLUGINS_DIR"
  grep -qx "prefix=$GST_PREFIX" "$stage$GST_PREFIX/$LIBDIR/pkgconfig/vorel_meta_base.pc" ||
    fail "vorel_meta_base.pc of the system prefix"
  rm -rf "$stage"
}

STEP=$1
rm -f "$WORK/registry-$STEP.bin"
"step_$STEP"
