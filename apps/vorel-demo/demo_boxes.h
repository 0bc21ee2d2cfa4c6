/* The main job's stand-in for an on-screen display: the detected objects'
 * rectangles drawn into the frames of a batch surface, in the colour the
 * metadata gives them. The pixels are written with CUDA copies, as device
 * memory must be. */
#ifndef VOREL_DEMO_BOXES_H
#define VOREL_DEMO_BOXES_H

#include <glib.h>

#include <vector>

#include "vorel_bufsurface.h"
#include "vorel_meta.h"

struct DemoBox {
  /* Pixels of the frame; the border lies inside the rectangle. */
  gint left, top, width, height;
  guint thickness;
  guint8 y, u, v;
};

/* The object rectangles of frame, for a frame of frame_width pixels: the
 * border widens with the frame so that it stays visible in a mosaic tile. */
std::vector<DemoBox> demo_frame_boxes(const QvFrameMeta *frame, guint frame_width);

/* Draws the boxes into slot of surface (I420 or NV12); rectangles are
 * clipped to the frame and put on even coordinates (the chroma grid). FALSE
 * when the slot is of another format or a copy failed. */
gboolean demo_draw_boxes(const QvBufSurface &surface, guint slot, const std::vector<DemoBox> &boxes);

#endif /* VOREL_DEMO_BOXES_H */
