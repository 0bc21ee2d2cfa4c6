#ifndef GST_QV_ANALYTICS_H
#define GST_QV_ANALYTICS_H

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include "analytics_config.h"
#include "analytics_engine.h"

G_BEGIN_DECLS

#define GST_TYPE_QV_ANALYTICS (gst_qv_analytics_get_type())
#define GST_QV_ANALYTICS(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_QV_ANALYTICS, GstQvAnalytics))

typedef struct _GstQvAnalytics GstQvAnalytics;
typedef struct _GstQvAnalyticsClass GstQvAnalyticsClass;

struct _GstQvAnalytics {
  /* Its worker "qvanalytics" comes from the worker
   * transform (worker_transform.h). */
  GstBaseTransform element;

  guint unique_id;
  gchar *config_file_path;
  /* Seed the configuration's "config-width" and "config-height". */
  guint config_width;
  guint config_height;
  /* The configuration read by start; NULL while stopped. */
  GstQvAnalyticsParams *params;
  /* Made by the worker at its first analysed buffer, deleted by stop: the
   * tracks and crossing records live in it. */
  Analytics *analytics;

  /* Analysis (TRUE) or passthrough; read by the streaming thread and the
   * worker, so only accessed atomically. */
  gint enable;
  guint font_size;
  guint osd_mode;
  gboolean display_obj_cnt;
  gboolean silent;
};

struct _GstQvAnalyticsClass {
  GstBaseTransformClass parent_class;
};

GType gst_qv_analytics_get_type(void);

G_END_DECLS

#endif /* GST_QV_ANALYTICS_H */
