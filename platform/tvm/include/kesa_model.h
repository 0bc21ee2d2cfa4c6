/* The C interface a KESA model library exports for the TVM runtime stand-in.
 *
 * A model is an ELF shared object exporting every function below with C
 * linkage. The runtime loads it with Module::LoadFromFile, creates one
 * instance per executable module ("default") and calls it from one thread at
 * a time per instance. Libraries loaded twice share one dlopen handle, so all
 * state must live in the instance.
 *
 * Inputs arrive in kesa_input_name order. kesa_output_desc describes output i
 * for the given input shapes (their data may be NULL) and refuses shapes it
 * cannot run with a non-zero result; kesa_run computes every output into the
 * tensors it is given, which have the described shapes and types. After a
 * non-zero result, kesa_last_error(m) says why. */
#ifndef KESA_MODEL_H
#define KESA_MODEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESA_MODEL_ABI_VERSION 1
#define KESA_MAX_DIMS 16

/* DLPack type codes: 0 int, 1 uint, 2 float, 3 opaque handle, 4 bfloat. */
typedef struct {
  uint8_t code, bits;
  uint16_t lanes;
} kesa_dtype;

typedef struct {
  void *data;
  int32_t ndim;
  int64_t shape[KESA_MAX_DIMS];
  kesa_dtype dtype;
} kesa_tensor;

#if defined(__GNUC__)
#define KESA_EXPORT __attribute__((visibility("default")))
#else
#define KESA_EXPORT
#endif

KESA_EXPORT int32_t kesa_abi_version(void);
/* NULL = failure. */
KESA_EXPORT void *kesa_create(int32_t device_type, int32_t device_id);
KESA_EXPORT void kesa_destroy(void *m);
KESA_EXPORT int32_t kesa_num_inputs(void *m);
KESA_EXPORT const char *kesa_input_name(void *m, int32_t i);
KESA_EXPORT int32_t kesa_num_outputs(void *m);
/* 0 = ok. */
KESA_EXPORT int32_t kesa_output_desc(void *m, const kesa_tensor *in, int32_t n_in, int32_t i, kesa_tensor *out);
/* 0 = ok. */
KESA_EXPORT int32_t kesa_run(void *m, const kesa_tensor *in, int32_t n_in, kesa_tensor *out, int32_t n_out);
KESA_EXPORT const char *kesa_last_error(void *m);

#ifdef __cplusplus
}
#endif

#endif /* KESA_MODEL_H */
