/* The pre-process batch payload: network input tensors prepared by an
 * upstream element, handed to inference elements instead of frames.
 *
 * It travels as a QvUserMeta of the batch's batch_user_meta_list whose
 * base_meta.meta_type is QV_PREPROCESS_BATCH_META and whose user_meta_data
 * points to a GstQvPreProcessBatchMeta. An inference element configured with
 * "input-tensor-from-meta" takes the payloads whose target_unique_ids hold
 * its "gie-unique-id": unit i of the tensor is region i of roi_vector.
 *
 * The two records hold C++ containers and are declared for C++ only; C code
 * sees the tensor element types and the region record. */
#ifndef VOREL_PREPROCESS_META_H
#define VOREL_PREPROCESS_META_H

#include <glib.h>

#include "vorel_roi_meta.h"

/* Element type of a tensor. */
typedef enum {
  QvDataType_FP32 = 0,  /* 4 bytes */
  QvDataType_UINT8 = 1, /* 1 byte */
  QvDataType_INT8 = 2,  /* 1 byte */
  QvDataType_UINT32 = 3, /* 4 bytes */
  QvDataType_INT32 = 4, /* 4 bytes */
  QvDataType_FP16 = 5   /* 2 bytes */
} QvDataType;

#ifdef __cplusplus

#include <string>
#include <vector>

typedef struct {
  /* Device memory holding every unit's tensor back to back. */
  void *raw_tensor_buffer;
  guint64 buffer_size;
  /* Unit count first, then the dimensions of one unit. */
  std::vector<int> tensor_shape;
  QvDataType data_type;
  std::string tensor_name;
  /* The device that holds raw_tensor_buffer. */
  guint gpu_id;
  void *private_data;
  guint meta_id;
} QvPreProcessTensorMeta;

typedef struct {
  /* The unique ids of the inference elements the tensor is meant for. */
  std::vector<guint64> target_unique_ids;
  QvPreProcessTensorMeta *tensor_meta;
  /* One region per unit, in tensor order. */
  std::vector<QvRoiMeta> roi_vector;
  void *private_data;
} GstQvPreProcessBatchMeta;

#endif /* __cplusplus */

#endif /* VOREL_PREPROCESS_META_H */
