#!/bin/sh
# Makes the binary seeds of the fuzz corpora (committed; run again only to
# change them): small H.264/H.265 streams, JPEG images and ONNX models.
# Needs GStreamer's x264enc, x265enc and jpegenc, and python3-onnx for
# /usr/bin/python3. The text seeds are written by hand.
set -e
cd "$(dirname "$0")/corpus"
fixtures=../../fixtures
models=../../../data/onnx
src() { # <frames> <width> <height> <format>
  echo "videotestsrc num-buffers=$1 pattern=ball !" \
       "video/x-raw,width=$2,height=$3,framerate=25/1,format=$4"
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Decoder seeds: a settings byte and a surface size byte (see
# h264_decode_fuzz.cpp), then the stream.
seed() { # <file> <settings> <sizes> <stream>
  { printf "\\$(printf %03o "$2")\\$(printf %03o "$3")"; cat "$4"; } > "h264_decode/$1"
}
mkdir -p h264_decode
gst-launch-1.0 -q $(src 8 48 32 I420) ! x264enc key-int-max=3 bframes=2 bitrate=64 ! \
  video/x-h264,stream-format=byte-stream,profile=main ! filesink location="$tmp/small.h264"
gst-launch-1.0 -q $(src 4 64 64 I420) ! x265enc key-int-max=2 bitrate=64 ! \
  video/x-h265,stream-format=byte-stream ! filesink location="$tmp/small.h265"
seed h264_whole 28 0 "$tmp/small.h264"          # whole, own size
seed h264_bytes_replaced 2 $((3 + 8 * 2)) "$tmp/small.h264"  # 1-byte chunks, replaced
seed h264_5_cropped 8 $((1 + 8 * 1)) "$tmp/small.h264"       # 5-byte chunks, 2x1 surface
seed h264_188_large 16 $((7 + 8 * 7)) "$tmp/small.h264"      # 188-byte chunks, 321x360
seed h265_whole 29 $((4 + 8 * 4)) "$tmp/small.h265"
seed h265_16 13 0 "$tmp/small.h265"
seed h265_16_replaced 15 0 "$tmp/small.h265"
seed h264_y444 28 0 "$fixtures/video/y444_64x64.h264"
seed h264_cropped_mb 20 $((6 + 8 * 5)) "$fixtures/video/idr3_200x120.h264"

# Gate seeds: a chunk pattern byte (see h264_gate_fuzz.cpp), then the
# stream; one made by hand with three- and four-byte start codes, five
# zeros, a slice before the IDR slice and trailing garbage.
mkdir -p h264_gate
{ printf '\000'; cat "$tmp/small.h264"; } > h264_gate/bytes
{ printf '\016'; cat "$tmp/small.h264"; } > h264_gate/64_and_1
{ printf '\004'; cat "$fixtures/video/idr3_200x120.h264"; } > h264_gate/5_cropped_mb
printf '\013\252\000\000\001\147\102\000\000\000\001\150\316\000\000\000\000\000\001\145\001\000\000\001\101\232\000\000\001\145\210\204\000' \
  > h264_gate/hand_made

# JPEG seeds: every subsampling jpegenc makes, odd and even sides.
mkdir -p jpeg_decode
jpeg() { # <name> <width> <height> <format>
  gst-launch-1.0 -q $(src 1 "$2" "$3" "$4") ! jpegenc quality=50 ! filesink location="jpeg_decode/$1.jpg"
}
jpeg i420_32x16 32 16 I420
jpeg i420_17x13 17 13 I420
jpeg y42b_16x9 16 9 Y42B
jpeg y444_9x7 9 7 Y444
jpeg y41b_20x6 20 6 Y41B
jpeg gray_5x5 5 5 GRAY8
jpeg rgb_8x8 8 8 RGB
head -c 300 jpeg_decode/i420_32x16.jpg > jpeg_decode/i420_32x16_cut.jpg

# ONNX seeds: the committed models, and graphs with what the reader
# treats specially.
mkdir -p hollin_onnx
cp "$models/cast_int8.onnx" "$models/segmenter.onnx" "$models/classifier_nhwc.onnx" \
   "$models/short_initializer.onnx" "$models/lying_dimension.onnx" "$models/dangling_input.onnx" hollin_onnx/
/usr/bin/python3 - <<'PY'
import onnx
from onnx import TensorProto, helper

def value(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)

def save(model, name):
    onnx.save(model, "hollin_onnx/" + name)

# Initializers listed among the inputs (IR 3), a symbolic batch.
w = helper.make_tensor("w", TensorProto.FLOAT, [1, 3], [1.0, 2.0, 3.0])
g = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "ir3",
                      [value("x", TensorProto.FLOAT, ["N", 3]), value("w", TensorProto.FLOAT, [1, 3])],
                      [value("y", TensorProto.FLOAT, ["N", 3])], [w])
save(helper.make_model(g, ir_version=3, opset_imports=[helper.make_opsetid("", 9)]), "ir3_initializer_input.onnx")

# A subgraph in an If node whose constant keeps its data outside the file.
ext = helper.make_tensor("c", TensorProto.FLOAT, [1], [0.0])
ext.data_location = TensorProto.EXTERNAL
ext.ClearField("float_data")
ext.external_data.add(key="location", value="weights.bin")
then_g = helper.make_graph([helper.make_node("Constant", [], ["t"], value=ext)], "then", [],
                           [value("t", TensorProto.FLOAT, [1])])
else_g = helper.make_graph([helper.make_node("Constant", [], ["e"],
                            value=helper.make_tensor("k", TensorProto.FLOAT, [1], [1.0]))], "else", [],
                           [value("e", TensorProto.FLOAT, [1])])
g = helper.make_graph([helper.make_node("If", ["b"], ["y"], then_branch=then_g, else_branch=else_g)], "if",
                      [value("b", TensorProto.BOOL, [1])], [value("y", TensorProto.FLOAT, [1])])
save(helper.make_model(g), "if_external_subgraph.onnx")

# A sparse initializer, float16 and int64 outputs, an output without a shape.
values = helper.make_tensor("s", TensorProto.FLOAT, [2], [1.0, 2.0])
indices = helper.make_tensor("s_idx", TensorProto.INT64, [2], [0, 3])
sparse = helper.make_sparse_tensor(values, indices, [2, 2])
g = helper.make_graph([helper.make_node("Add", ["x", "s"], ["sum"]),
                       helper.make_node("Cast", ["sum"], ["half"], to=TensorProto.FLOAT16),
                       helper.make_node("Shape", ["sum"], ["shape"])], "sparse",
                      [value("x", TensorProto.FLOAT, [2, 2])],
                      [value("half", TensorProto.FLOAT16, [2, 2]), value("shape", TensorProto.INT64, [2]),
                       helper.make_value_info("loose", helper.make_sequence_type_proto(
                           helper.make_tensor_type_proto(TensorProto.FLOAT, None)))])
g.sparse_initializer.extend([sparse])
save(helper.make_model(g), "sparse_mixed_outputs.onnx")
PY
