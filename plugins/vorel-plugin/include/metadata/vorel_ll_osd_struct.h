/* Drawing parameter records carried by the batch metadata.
 *
 * Coordinates are pixels of the frame the record is attached to; colours are
 * fractions from 0 to 1. The layout is shared with every consumer (plug-ins,
 * on-screen-display drawers, applications in C), so field order and types
 * must not change. */
#ifndef VOREL_LL_OSD_STRUCT_H
#define VOREL_LL_OSD_STRUCT_H

#include <glib.h>
#include <stdbool.h>

G_BEGIN_DECLS

/* Points a polygon can hold; point_2d stores them as x, y pairs. */
#define QV_OSD_MAX_POLYGON_POINTS 256

typedef struct _QvOSD_ColorParams {
  double red;
  double green;
  double blue;
  double alpha;
} QvOSD_ColorParams;

typedef struct _QvOSD_FontParams {
  /* A static string: never freed by the library. */
  char *font_name;
  unsigned int font_size;
  QvOSD_ColorParams font_color;
} QvOSD_FontParams;

typedef struct _QvOSD_TextParams {
  /* Heap text (g_malloc/g_strdup). Inside a batch the library owns it: it is
   * freed with g_free when its object or display record is reset or the
   * batch is destroyed. To hand it to another record, store the pointer
   * there and set this one to NULL. */
  char *display_text;
  unsigned int x_offset;
  unsigned int y_offset;
  QvOSD_FontParams font_params;
  int set_bg_clr;
  QvOSD_ColorParams text_bg_clr;
} QvOSD_TextParams;

typedef struct _QvOSD_RectParams {
  float left;
  float top;
  float width;
  float height;
  unsigned int border_width;
  QvOSD_ColorParams border_color;
  unsigned int has_bg_color;
  unsigned int reserved;
  QvOSD_ColorParams bg_color;
  int has_color_info;
  int color_id;
} QvOSD_RectParams;

typedef struct _QvOSD_MaskParams {
  /* Not owned by the library: the producer frees it. */
  float *data;
  unsigned int size;
  float threshold;
  unsigned int width;
  unsigned int height;
} QvOSD_MaskParams;

typedef struct _QvOSD_LineParams {
  unsigned int x1;
  unsigned int y1;
  unsigned int x2;
  unsigned int y2;
  unsigned int line_width;
  QvOSD_ColorParams line_color;
} QvOSD_LineParams;

typedef enum {
  START_HEAD = 0,
  END_HEAD = 1,
  BOTH_HEAD = 2
} QvOSD_Arrow_Head_Direction;

typedef struct _QvOSD_ArrowParams {
  unsigned int x1;
  unsigned int y1;
  unsigned int x2;
  unsigned int y2;
  unsigned int arrow_width;
  QvOSD_Arrow_Head_Direction arrow_head;
  QvOSD_ColorParams arrow_color;
  unsigned int reserved;
} QvOSD_ArrowParams;

typedef struct _QvOSD_CircleParams {
  unsigned int xc;
  unsigned int yc;
  unsigned int radius;
  QvOSD_ColorParams circle_color;
  unsigned int has_bg_color;
  QvOSD_ColorParams bg_color;
  unsigned int reserved;
} QvOSD_CircleParams;

typedef struct _QvOSD_PolygonParams {
  int point_2d[2 * QV_OSD_MAX_POLYGON_POINTS];
  unsigned int num_pts;
  unsigned int border_width;
  bool isClosed;
  QvOSD_ColorParams border_color;
  unsigned int has_bg_color;
  QvOSD_ColorParams bg_color;
} QvOSD_PolygonParams;

G_END_DECLS

#endif /* VOREL_LL_OSD_STRUCT_H */
