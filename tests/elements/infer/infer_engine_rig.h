/* The inference engine without an element: every work item goes through
 * the next stage at once, on the calling thread, so one input() call runs a
 * buffer through all three stages. Finished buffers and reports are kept. */
#ifndef VOREL_TESTS_INFER_ENGINE_RIG_H
#define VOREL_TESTS_INFER_ENGINE_RIG_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "infer_engine.h"
#include "temp_config.h"

namespace qvtest {

class EngineRig {
public:
  EngineRig()
  {
    QvInferCallbacks callbacks;
    callbacks.owner = this;
    callbacks.hand_on = hand_on;
    callbacks.push = push;
    callbacks.report = report;
    engine_ = std::make_unique<QvInferEngine>(callbacks);
  }
  ~EngineRig()
  {
    stop();
    for (GstBuffer *buf : pushed_)
      gst_buffer_unref(buf);
  }
  EngineRig(const EngineRig &) = delete;
  EngineRig &operator=(const EngineRig &) = delete;

  /* Configures and starts with the configuration text (a temporary file),
   * as the element's start does; the failed status, if any. */
  QvInferStatus start(const std::string &config_text, guint8 process_mode = PROCESS_MODEL_FULL_FRAME)
  {
    stop();
    config_ = std::make_unique<TempConfig>(config_text);
    QvInferSettings settings;
    settings.config_file_path = config_->path();
    settings.process_mode = process_mode;
    QvInferStatus status = engine_->configure(settings);
    if (!status.ok())
      return status;
    GstAllocator *allocator = engine_->input_allocator();
    GstBufferPool *pool = gst_buffer_pool_new();
    GstStructure *config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, nullptr, 64, settings.min_buffers, settings.max_buffers);
    gst_buffer_pool_config_set_allocator(config, allocator, nullptr);
    gst_object_unref(allocator);
    EXPECT_TRUE(gst_buffer_pool_set_config(pool, config));
    EXPECT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
    return engine_->start(pool);
  }

  void stop()
  {
    engine_->unblock();
    engine_->stop();
  }

  /* Runs buf through the stages and returns what went downstream (NULL
   * when nothing did). */
  GstBuffer *through(GstBuffer *buf)
  {
    EXPECT_EQ(engine_->input(buf), GST_FLOW_OK);
    if (pushed_.empty())
      return nullptr;
    GstBuffer *out = pushed_.front();
    pushed_.erase(pushed_.begin());
    EXPECT_TRUE(pushed_.empty());
    return out;
  }

  /* The reports so far, taken. */
  std::vector<QvInferReport> reports()
  {
    std::vector<QvInferReport> out;
    out.swap(reports_);
    return out;
  }

  QvInferEngine &engine() { return *engine_; }

private:
  static GstFlowReturn hand_on(gpointer owner, guint stage, GstQvInferBatch *item)
  {
    auto *self = static_cast<EngineRig *>(owner);
    return stage == QVINFER_STAGE_MODEL ? self->engine_->run(item) : self->engine_->post(item);
  }
  static GstFlowReturn push(gpointer owner, GstBuffer *buf)
  {
    static_cast<EngineRig *>(owner)->pushed_.push_back(buf);
    return GST_FLOW_OK;
  }
  static void report(gpointer owner, const QvInferReport &r) { static_cast<EngineRig *>(owner)->reports_.push_back(r); }

  std::unique_ptr<QvInferEngine> engine_;
  std::unique_ptr<TempConfig> config_;
  std::vector<GstBuffer *> pushed_;
  std::vector<QvInferReport> reports_;
};

} // namespace qvtest

#endif
