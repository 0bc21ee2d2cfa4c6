/* Packetized H.264 (stream-format avc, avc3) and H.265 (hvc1, hev1) turned
 * into the byte stream the decoder reads: every length-prefixed NAL unit
 * gets a four-byte start code, and the parameter sets of the codec data
 * (AVCDecoderConfigurationRecord, HEVCDecoderConfigurationRecord) go in
 * front of the first buffer. Nothing outside the given bytes is read. */
#ifndef GST_QVVPUDECODE_ANNEXB_H
#define GST_QVVPUDECODE_ANNEXB_H

#include <glib.h>

#include <string>
#include <vector>

class QvAnnexB {
public:
  enum class Codec { kH264, kH265 };

  /* Reads the codec data of a packetized stream. FALSE with *why when it
   * cannot be read; the converter is then off. */
  bool configure(Codec codec, const guint8 *codec_data, size_t size, std::string *why);
  /* Byte-stream input: nothing to convert. */
  void reset();
  bool active() const { return length_size_ != 0; }

  /* One buffer of length-prefixed NAL units into *out (replaced). FALSE
   * with *why when a length runs past the end of the buffer. */
  bool convert(const guint8 *data, size_t size, std::vector<guint8> *out, std::string *why);

private:
  size_t length_size_ = 0;
  std::vector<guint8> parameter_sets_; /* with start codes */
  bool parameter_sets_sent_ = false;
};

#endif /* GST_QVVPUDECODE_ANNEXB_H */
