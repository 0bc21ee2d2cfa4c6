/* OpenCV's parallel_for_ on the kernel-launch pool. */
#ifndef VOREL_CV_THREADS_H
#define VOREL_CV_THREADS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes OpenCV run its parallel regions on the process's kernel-launch
 * threads (qvpool-N) from now on. Once per process; later calls return at
 * once. Call it before the first OpenCV call that may run in parallel. */
__attribute__((visibility("default"))) void qvcv_use_launch_pool(void);

#ifdef __cplusplus
}
#endif

#endif
