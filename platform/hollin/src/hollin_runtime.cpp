/* The runtime, engine and execution context of libhollin: an ONNX model read
 * by our own reader for its bindings and run by OpenCV's dnn module. */
#include <cuda.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cv_threads.h"
#include "hollin.h"
#include "onnx_graph_reader.h"
#include "qv_kernel.h"
#include "tensor_convert.h"

namespace hollin {
namespace {

using nvinfer1::DataType;
using nvinfer1::Dims32;
using nvinfer1::ILogger;

struct Binding {
  std::string name;
  bool input = false;
  DataType type = DataType::kUNKNOWN;
  Dims32 declared{};  // -1 for dynamic entries
};

/* What the engine and its contexts share; immutable after deserialize. */
struct Model {
  std::vector<uint8_t> bytes;     // the ONNX file; each context reads its own Net from it
  std::vector<Binding> bindings;  // 0: input, 1..n: outputs
  std::vector<std::string> output_names;
  std::vector<int> output_layer_ids;
  bool batch_symbolic = false;  // parts of a batch may be tried (batch_is_symbolic)
};

/* A network of its own, read from the model's bytes. */
cv::dnn::Net read_net(const Model &model)
{
  return cv::dnn::readNetFromONNX(reinterpret_cast<const char *>(model.bytes.data()), model.bytes.size());
}

void report(ILogger *logger, const std::string &msg)
{
  if (logger)
    logger->log(ILogger::Severity::kERROR, msg.c_str());
}

/* Product of the dims, or 0 when it exceeds kMaxTensorElements or a dim is not positive. */
uint64_t element_count(const Dims32 &d)
{
  uint64_t n = 1;
  for (int32_t i = 0; i < d.nbDims; ++i) {
    if (d.d[i] <= 0)
      return 0;
    n *= static_cast<uint64_t>(d.d[i]);
    if (n > kMaxTensorElements)
      return 0;
  }
  return n;
}

Dims32 bad_dims()
{
  Dims32 d{};
  d.nbDims = -1;
  return d;
}

/* True when [p, p + bytes) lies inside one live device allocation. */
bool in_live_device_block(const void *p, size_t bytes)
{
  CUdeviceptr base = 0;
  size_t size = 0;
  const CUdeviceptr start = reinterpret_cast<CUdeviceptr>(p);
  if (cuMemGetAddressRange(&base, &size, start) != CUDA_SUCCESS)
    return false;
  return bytes <= size - (start - base);
}

/* Runs the forward pass on the calling thread alone. OpenCV runs a
 * parallel_for_ nested in another one serially, so inside a one-stripe
 * parallel_for_ every layer stays on this thread. Spread over the pool
 * (OpenCV's parallel regions run there), the pass's many small layers each
 * wake workers for little: in a process whose own threads keep the cores
 * busy that costs more CPU than it saves time. OpenCV's thread
 * setting stays as the process has it; its nesting gate is process-wide, so
 * other threads' parallel_for_ run serially while a pass runs. */
void forward_on_this_thread(cv::dnn::Net &net, const std::vector<std::string> &names, std::vector<cv::Mat> &outs)
{
  cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range &) { net.forward(outs, names); });
}

/* VOREL_HOLLIN_OPENCV_THREADS=1 runs each pass whole and lets OpenCV hand
 * its layers to the pool: faster with few streams and idle cores, dearer
 * per frame once the process has other work for them. */
bool passes_use_opencv_threads()
{
  const char *value = std::getenv("VOREL_HOLLIN_OPENCV_THREADS");
  return value && std::strcmp(value, "1") == 0;
}

class Context final : public nvinfer1::IExecutionContext {
public:
  Context(std::shared_ptr<const Model> model, cv::dnn::Net net, ILogger *logger)
      : model_(std::move(model)), net_(std::move(net)), logger_(logger),
        opencv_threads_(passes_use_opencv_threads())
  {
    for (const Binding &b : model_->bindings)
      dims_.push_back(b.declared);
  }

  bool setBindingDimensions(int32_t index, Dims32 dims) noexcept override
  {
    try {
      return set_input_dims(index, dims);
    } catch (const std::exception &e) {
      report(logger_, std::string("setBindingDimensions: ") + e.what());
    } catch (...) {
      report(logger_, "setBindingDimensions: unknown failure");
    }
    return false;
  }

  Dims32 getBindingDimensions(int32_t index) const noexcept override
  {
    if (index < 0 || static_cast<size_t>(index) >= dims_.size())
      return bad_dims();
    return dims_[index];
  }

  bool executeV2(void *const *bindings) noexcept override
  {
    try {
      return execute(bindings);
    } catch (const std::exception &e) {
      report(logger_, std::string("executeV2: ") + e.what());
    } catch (...) {
      report(logger_, "executeV2: unknown failure");
    }
    return false;
  }

private:
  bool fail(const std::string &msg)
  {
    report(logger_, msg);
    return false;
  }

  bool set_input_dims(int32_t index, const Dims32 &dims)
  {
    if (index != 0)
      return fail("setBindingDimensions: binding " + std::to_string(index) + " is not the input");
    const Dims32 &decl = model_->bindings[0].declared;
    if (dims.nbDims != decl.nbDims)
      return fail("setBindingDimensions: the input has rank " + std::to_string(decl.nbDims) + ", not " +
                  std::to_string(dims.nbDims));
    for (int32_t i = 0; i < dims.nbDims; ++i) {
      if (dims.d[i] <= 0 || (decl.d[i] > 0 && dims.d[i] != decl.d[i]))
        return fail("setBindingDimensions: input dimension " + std::to_string(i) + " is " +
                    std::to_string(dims.d[i]) + ", the model takes " +
                    (decl.d[i] > 0 ? std::to_string(decl.d[i]) : std::string("any positive value")));
    }
    if (element_count(dims) == 0)
      return fail("setBindingDimensions: the input is too large");

    const cv::dnn::MatShape in_shape(dims.d, dims.d + dims.nbDims);
    std::vector<Dims32> computed(dims_.size());
    computed[0] = dims;
    for (size_t o = 0; o < model_->output_names.size(); ++o) {
      std::vector<cv::dnn::MatShape> in_shapes, out_shapes;
      net_.getLayerShapes(in_shape, model_->output_layer_ids[o], in_shapes, out_shapes);
      const Binding &b = model_->bindings[o + 1];
      if (out_shapes.empty() || static_cast<int32_t>(out_shapes[0].size()) != b.declared.nbDims)
        return fail("setBindingDimensions: output " + b.name + " would not have its declared rank " +
                    std::to_string(b.declared.nbDims));
      Dims32 d{};
      d.nbDims = b.declared.nbDims;
      for (int32_t i = 0; i < d.nbDims; ++i) {
        d.d[i] = out_shapes[0][i];
        if (b.declared.d[i] > 0 && d.d[i] != b.declared.d[i])
          return fail("setBindingDimensions: output " + b.name + " dimension " + std::to_string(i) +
                      " would be " + std::to_string(d.d[i]) + ", the model declares " +
                      std::to_string(b.declared.d[i]));
      }
      if (element_count(d) == 0)
        return fail("setBindingDimensions: output " + b.name + " would be empty or too large");
      computed[o + 1] = d;
    }
    dims_ = std::move(computed);
    dims_set_ = true;
    if (split_ == Split::kProven)
      split_ = Split::kUntried;  // proven for the old batch only
    return true;
  }

  bool execute(void *const *bindings)
  {
    if (!dims_set_)
      return fail("executeV2: the input dimensions were not set");
    if (!bindings)
      return fail("executeV2: no bindings");
    for (size_t i = 0; i < dims_.size(); ++i) {
      if (!bindings[i])
        return fail("executeV2: binding " + std::to_string(i) + " is NULL");
      const size_t bytes = element_count(dims_[i]) * data_type_size(model_->bindings[i].type);
      if (!in_live_device_block(bindings[i], bytes))
        return fail("executeV2: binding " + std::to_string(i) + " does not hold " + std::to_string(bytes) +
                    " bytes of device memory");
    }

    const int parts = split_parts();
    if (parts > 1 && split_ == Split::kProven) {
      std::vector<Part> work;
      std::string why;
      if (run_parts(bindings[0], bindings, parts, work, why))
        return write_parts(work, bindings);
      run_whole_from_now_on("a part's pass failed: " + why);
    }
    std::vector<cv::Mat> outs;  // views of the bindings where they hold floats
    if (!run_whole(bindings, outs))
      return false;
    if (parts > 1 && split_ == Split::kUntried)
      prove_parts(bindings[0], parts, std::move(outs));
    return true;
  }

  /* One pass over the whole batch, written to the bindings; outs keeps the
   * network's outputs. */
  bool run_whole(void *const *bindings, std::vector<cv::Mat> &outs)
  {
    const Dims32 &in = dims_[0];
    cv::Mat input(in.nbDims, in.d, CV_32F, bindings[0]);
    net_.setInput(input, model_->bindings[0].name);
    const int32_t batch = in.nbDims > 0 ? in.d[0] : 1;
    outs = output_views(bindings, 0, batch);
    if (opencv_threads_)
      net_.forward(outs, model_->output_names);
    else
      forward_on_this_thread(net_, model_->output_names, outs);
    if (outs.size() != model_->output_names.size())
      return fail("executeV2: the network gave " + std::to_string(outs.size()) + " outputs");
    for (size_t o = 0; o < outs.size(); ++o)
      if (!finish_output(o, outs[o], bindings[o + 1], 0, element_count(dims_[o + 1])))
        return false;
    return true;
  }

  /* Per output, a Mat over samples [first, first + count) of its binding
   * when the binding holds floats: OpenCV's forward copies a result into a
   * Mat of its shape in place, so the result lands in the binding with no
   * copy of its own. Other types get an empty Mat (OpenCV's float result,
   * converted by write_output). */
  std::vector<cv::Mat> output_views(void *const *bindings, int32_t first, int32_t count) const
  {
    std::vector<cv::Mat> views(model_->output_names.size());
    const int32_t batch = dims_[0].nbDims > 0 ? dims_[0].d[0] : 1;
    for (size_t o = 0; o < views.size(); ++o) {
      Dims32 d = dims_[o + 1];
      if (model_->bindings[o + 1].type != DataType::kFLOAT || d.nbDims < 2)
        continue;
      const uint64_t per_sample = count == batch ? 0 : element_count(d) / static_cast<uint64_t>(batch);
      if (count != batch)
        d.d[0] = count;
      views[o] = cv::Mat(d.nbDims, d.d, CV_32F,
                         static_cast<float *>(bindings[o + 1]) + per_sample * static_cast<uint64_t>(first));
    }
    return views;
  }

  /* Output o's elements [offset, offset + n) of its binding from out: done
   * when out is still the view over them, else written from out. */
  bool finish_output(size_t o, const cv::Mat &out, void *binding, uint64_t offset, uint64_t n)
  {
    const void *at = static_cast<uint8_t *>(binding) + offset * data_type_size(model_->bindings[o + 1].type);
    if (out.data == at && out.total() == n && out.depth() == CV_32F && out.isContinuous())
      return true;
    return write_output(o, out, binding, offset, n);
  }

  /* A slice of the batch and its pass's outputs. */
  struct Part {
    int32_t first = 0, count = 0;
    std::vector<cv::Mat> outs;
    std::string error;
  };

  /* Whether a pass may be cut into parts along the batch: cutting must
   * never change whether a network runs or what it gives. */
  enum class Split {
    kUntried,  // the next batch runs whole, then in parts to compare
    kProven,   // parts gave the whole pass's outputs
    kNever     // they did not, or a part's pass failed
  };

  /* Parts a pass is cut into along the batch: one per sample, at most one
   * per thread of the pool; 1 when the file fixes the batch, the outputs do
   * not all lead with it, parts were given up, or each pass is to spread
   * its layers instead. */
  int split_parts() const
  {
    const int32_t batch = dims_[0].nbDims > 0 ? dims_[0].d[0] : 1;
    if (opencv_threads_ || split_ == Split::kNever || !model_->batch_symbolic || batch < 2)
      return 1;
    for (size_t o = 1; o < dims_.size(); ++o)
      if (dims_[o].nbDims < 1 || dims_[o].d[0] != batch)
        return 1;
    return std::min<int>(batch, static_cast<int>(qvcuda_launch_threads()));
  }

  /* Parts of a batch run on whichever pool threads are idle, each part's
   * pass on one thread with a network of its own, like several passes at
   * once: one pass's layers are too small to share out, and one thread's
   * passes cannot keep up with many streams. With no thread idle the
   * calling thread runs every part. With into, float outputs land in those
   * bindings; without, in Mats of their own. False with a reason when a
   * part's pass failed or gave outputs of another size than its samples'. */
  bool run_parts(void *input, void *const *into, int parts, std::vector<Part> &work, std::string &why)
  {
    try {
      while (helpers_.size() + 1 < static_cast<size_t>(parts))
        helpers_.push_back(read_net(*model_));
    } catch (const std::exception &e) {
      why = std::string("cannot read a part's network: ") + e.what();
      return false;
    }
    work.assign(static_cast<size_t>(parts), Part());
    const int32_t batch = dims_[0].d[0];
    for (int p = 0; p < parts; ++p) {
      work[p].first = static_cast<int32_t>(static_cast<int64_t>(p) * batch / parts);
      work[p].count = static_cast<int32_t>(static_cast<int64_t>(p + 1) * batch / parts) - work[p].first;
    }
    if (into)
      for (Part &part : work)
        part.outs = output_views(into, part.first, part.count);
    struct Job {
      Context *self;
      void *input;
      std::vector<Part> *work;
    } job = {this, input, &work};
    qvcuda_launch_parallel(
        work.size(),
        [](void *ctx, size_t begin, size_t end) {
          Job &j = *static_cast<Job *>(ctx);
          for (size_t p = begin; p < end; ++p)
            j.self->run_part(j.input, p, (*j.work)[p]);
        },
        &job, nullptr, work.size());
    for (const Part &part : work) {
      if (!part.error.empty()) {
        why = part.error;
        return false;
      }
      for (size_t o = 0; o < part.outs.size(); ++o) {
        const uint64_t want = per_sample(o) * static_cast<uint64_t>(part.count);
        if (part.outs[o].total() != want) {
          why = "output " + model_->bindings[o + 1].name + " of " + std::to_string(part.count) + " samples has " +
                std::to_string(part.outs[o].total()) + " elements, not " + std::to_string(want);
          return false;
        }
      }
    }
    return true;
  }

  bool write_parts(const std::vector<Part> &work, void *const *bindings)
  {
    for (size_t o = 0; o < model_->output_names.size(); ++o)
      for (const Part &part : work)
        if (!finish_output(o, part.outs[o], bindings[o + 1], per_sample(o) * static_cast<uint64_t>(part.first),
                           per_sample(o) * static_cast<uint64_t>(part.count)))
          return false;
    return true;
  }

  /* Elements of output o per sample. */
  uint64_t per_sample(size_t o) const
  {
    return element_count(dims_[o + 1]) / static_cast<uint64_t>(dims_[0].d[0]);
  }

  /* The first batch, already run whole into whole, runs in parts too: a
   * graph may mix samples (a reshape across the batch, a reduction over
   * it), so parts are used only when they gave the same bytes. */
  void prove_parts(void *input, int parts, std::vector<cv::Mat> whole)
  {
    for (cv::Mat &out : whole)
      out = out.clone();  // part 0 runs on the network that made them
    std::vector<Part> work;
    std::string why;
    if (!run_parts(input, nullptr, parts, work, why)) {
      run_whole_from_now_on("a part's pass failed: " + why);
      return;
    }
    for (size_t o = 0; o < whole.size(); ++o) {
      for (const Part &part : work) {
        if (!same_bytes(whole[o], per_sample(o) * static_cast<uint64_t>(part.first), part.outs[o])) {
          run_whole_from_now_on("in parts, the first batch gave other values of output " +
                                model_->bindings[o + 1].name + " than in one pass");
          return;
        }
      }
    }
    split_ = Split::kProven;
  }

  /* True when part holds the elements of whole from offset on, to the byte. */
  static bool same_bytes(const cv::Mat &whole, uint64_t offset, const cv::Mat &part)
  {
    if (whole.type() != part.type() || offset + part.total() > whole.total())
      return false;
    const cv::Mat w = whole.isContinuous() ? whole : whole.clone();
    const cv::Mat p = part.isContinuous() ? part : part.clone();
    return std::memcmp(w.ptr() + offset * w.elemSize(), p.ptr(), p.total() * p.elemSize()) == 0;
  }

  /* Said once, at debug level: the outputs are right either way. */
  void run_whole_from_now_on(const std::string &why)
  {
    split_ = Split::kNever;
    helpers_.clear();
    if (logger_)
      logger_->log(ILogger::Severity::kVERBOSE,
                   ("executeV2: every pass runs over the whole batch from now on: " + why).c_str());
  }

  /* One part's pass; may run on a pool thread, so it throws nothing. */
  void run_part(void *input, size_t index, Part &part) noexcept
  {
    try {
      Dims32 d = dims_[0];
      const uint64_t per_sample = element_count(d) / static_cast<uint64_t>(d.d[0]);
      d.d[0] = part.count;
      cv::Mat slice(d.nbDims, d.d, CV_32F,
                    static_cast<float *>(input) + per_sample * static_cast<uint64_t>(part.first));
      cv::dnn::Net &net = index == 0 ? net_ : helpers_[index - 1];
      net.setInput(slice, model_->bindings[0].name);
      forward_on_this_thread(net, model_->output_names, part.outs);
      if (part.outs.size() != model_->output_names.size())
        part.error = "the network gave " + std::to_string(part.outs.size()) + " outputs";
    } catch (const std::exception &e) {
      part.error = e.what();
    } catch (...) {
      part.error = "unknown failure";
    }
  }

  /* out, the network's output o, as elements [offset, offset + n) of its
   * binding. */
  bool write_output(size_t o, const cv::Mat &out, void *binding, uint64_t offset, uint64_t n)
  {
    const Binding &b = model_->bindings[o + 1];
    cv::Mat result = out;
    if (result.total() != n)
      return fail("executeV2: output " + b.name + " has " + std::to_string(result.total()) + " elements, expected " +
                  std::to_string(n));
    if (result.depth() != CV_32F) {
      cv::Mat f;
      result.convertTo(f, CV_32F);
      result = f;
    } else if (!result.isContinuous()) {
      result = result.clone();
    }
    void *at = static_cast<uint8_t *>(binding) + offset * data_type_size(b.type);
    if (!convert_from_float(result.ptr<float>(), n, b.type, at))
      return fail("executeV2: cannot write output " + b.name);
    return true;
  }

  std::shared_ptr<const Model> model_;
  cv::dnn::Net net_;  // not thread-safe: one per context
  std::vector<cv::dnn::Net> helpers_;  // the other parts' networks
  ILogger *logger_;
  bool opencv_threads_;
  std::vector<Dims32> dims_;
  bool dims_set_ = false;
  Split split_ = Split::kUntried;
};

class Engine final : public nvinfer1::ICudaEngine {
public:
  Engine(std::shared_ptr<const Model> model, cv::dnn::Net first_net, ILogger *logger)
      : model_(std::move(model)), spare_net_(std::move(first_net)), have_spare_(true), logger_(logger)
  {
  }

  nvinfer1::IExecutionContext *createExecutionContext() noexcept override
  {
    try {
      cv::dnn::Net net;
      bool spare = false;
      {
        // The network read to check the model serves the first context.
        std::lock_guard<std::mutex> g(lock_);
        if (have_spare_) {
          net = std::move(spare_net_);
          spare_net_ = cv::dnn::Net();
          have_spare_ = false;
          spare = true;
        }
      }
      if (!spare)
        net = read_net(*model_);
      return new Context(model_, std::move(net), logger_);
    } catch (const std::exception &e) {
      report(logger_, std::string("createExecutionContext: ") + e.what());
    } catch (...) {
      report(logger_, "createExecutionContext: unknown failure");
    }
    return nullptr;
  }

  int32_t getNbBindings() const noexcept override { return static_cast<int32_t>(model_->bindings.size()); }

  int32_t getBindingIndex(const char *name) const noexcept override
  {
    if (!name || !*name)
      return -1;
    for (size_t i = 0; i < model_->bindings.size(); ++i)
      if (model_->bindings[i].name == name)
        return static_cast<int32_t>(i);
    return -1;
  }

  const char *getBindingName(int32_t index) const noexcept override
  {
    return valid(index) ? model_->bindings[index].name.c_str() : nullptr;
  }

  bool bindingIsInput(int32_t index) const noexcept override { return valid(index) && model_->bindings[index].input; }

  DataType getBindingDataType(int32_t index) const noexcept override
  {
    return valid(index) ? model_->bindings[index].type : DataType::kUNKNOWN;
  }

private:
  bool valid(int32_t index) const { return index >= 0 && static_cast<size_t>(index) < model_->bindings.size(); }

  std::shared_ptr<const Model> model_;
  std::mutex lock_;
  cv::dnn::Net spare_net_;
  bool have_spare_;
  ILogger *logger_;
};

/* The binding of a graph input or output, or false with a reason. */
bool make_binding(const OnnxTensorInfo &t, bool input, Binding &b, std::string &error)
{
  const std::string what = (input ? "input " : "output ") + t.name;
  if (t.name.empty()) {
    error = (input ? "an input" : "an output") + std::string(" has no name");
    return false;
  }
  if (!t.is_tensor) {
    error = what + " is not a tensor";
    return false;
  }
  if (!t.has_shape) {
    error = what + " has no shape (run ONNX shape inference on the model)";
    return false;
  }
  if (t.dims.empty() || t.dims.size() > static_cast<size_t>(Dims32::MAX_DIMS)) {
    error = what + " has rank " + std::to_string(t.dims.size()) + "; 1 to 8 are supported";
    return false;
  }
  b.name = t.name;
  b.input = input;
  b.type = data_type_of_onnx(t.elem_type);
  if (input ? b.type != DataType::kFLOAT : b.type == DataType::kUNKNOWN) {
    error = what + " has ONNX element type " + std::to_string(t.elem_type) + ", which is not supported";
    return false;
  }
  b.declared.nbDims = static_cast<int32_t>(t.dims.size());
  for (size_t i = 0; i < t.dims.size(); ++i)
    b.declared.d[i] = t.dims[i] > 0 && t.dims[i] <= INT32_MAX ? static_cast<int32_t>(t.dims[i]) : -1;
  return true;
}

/* Parts of a batch are tried only when the file leaves the batch open: the
 * input's first dimension a symbol and no output's a fixed value. A fixed
 * batch promises nothing about the samples. */
bool batch_is_symbolic(const OnnxGraphInfo &graph)
{
  const OnnxTensorInfo &input = graph.inputs[0];
  if (input.named.empty() || !input.named[0])
    return false;
  for (const OnnxTensorInfo &output : graph.outputs)
    if (!output.dims.empty() && output.dims[0] > 0)
      return false;
  return true;
}

/* The model of an engine, or nullptr with a reason. */
std::shared_ptr<Model> describe_model(const void *blob, size_t size, std::string &error)
{
  OnnxGraphInfo graph;
  if (!read_onnx_graph(static_cast<const uint8_t *>(blob), size, graph, error)) {
    error = "not a readable ONNX model: " + error;
    return nullptr;
  }
  if (graph.external_data) {
    error = "the model keeps tensor data in external files";
    return nullptr;
  }
  if (graph.inputs.size() != 1) {
    error = "the model has " + std::to_string(graph.inputs.size()) + " inputs; exactly one is supported";
    return nullptr;
  }
  if (graph.outputs.empty()) {
    error = "the model has no outputs";
    return nullptr;
  }
  auto model = std::make_shared<Model>();
  model->bindings.resize(1 + graph.outputs.size());
  if (!make_binding(graph.inputs[0], true, model->bindings[0], error))
    return nullptr;
  for (size_t i = 0; i < graph.outputs.size(); ++i) {
    if (!make_binding(graph.outputs[i], false, model->bindings[i + 1], error))
      return nullptr;
    for (size_t j = 0; j <= i; ++j) {
      if (model->bindings[j].name == graph.outputs[i].name) {
        error = "the name " + graph.outputs[i].name + " is used by two bindings";
        return nullptr;
      }
    }
    model->output_names.push_back(graph.outputs[i].name);
  }
  if (!check_onnx_names(graph.names, error))
    return nullptr;
  model->batch_symbolic = batch_is_symbolic(graph);
  const uint8_t *p = static_cast<const uint8_t *>(blob);
  model->bytes.assign(p, p + size);
  return model;
}

class Runtime final : public nvinfer1::IRuntime {
public:
  explicit Runtime(ILogger *logger) : logger_(logger) {}

  nvinfer1::ICudaEngine *deserializeCudaEngine(const void *blob, std::size_t size,
                                               nvinfer1::IPluginFactory *) noexcept override
  {
    try {
      std::string error;
      std::shared_ptr<Model> model = describe_model(blob, size, error);
      if (!model) {
        report(logger_, "deserializeCudaEngine: " + error);
        return nullptr;
      }
      cv::dnn::Net net = read_net(*model);
      for (const std::string &name : model->output_names) {
        const int id = net.getLayerId(name);
        if (id < 0) {
          report(logger_, "deserializeCudaEngine: OpenCV finds no layer for output " + name);
          return nullptr;
        }
        model->output_layer_ids.push_back(id);
      }
      return new Engine(std::move(model), std::move(net), logger_);
    } catch (const std::exception &e) {
      report(logger_, std::string("deserializeCudaEngine: ") + e.what());
    } catch (...) {
      report(logger_, "deserializeCudaEngine: unknown failure");
    }
    return nullptr;
  }

private:
  ILogger *logger_;
};

} // namespace
} // namespace hollin

extern "C" HOLLIN_API void *createInferRuntime_INTERNAL(void *logger, int32_t version) noexcept
{
  if (!logger || version != nvinfer1::kHollinInterfaceVersion)
    return nullptr;
  qvcv_use_launch_pool();
  try {
    nvinfer1::IRuntime *runtime = new hollin::Runtime(static_cast<nvinfer1::ILogger *>(logger));
    return runtime;
  } catch (...) {
    return nullptr;
  }
}
