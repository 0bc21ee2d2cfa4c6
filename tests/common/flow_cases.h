/* Results a worker's push can meet, and what of each the element keeps for
 * its next input call: only the fatal ones (flushing and end-of-stream are
 * no failures of the stream). */
#ifndef VOREL_TEST_FLOW_CASES_H
#define VOREL_TEST_FLOW_CASES_H

#include <gst/gst.h>

#include <vector>

namespace qvtest {

struct KeptFlow {
  GstFlowReturn pushed, kept;
};

inline const std::vector<KeptFlow> &kept_flow_cases()
{
  static const std::vector<KeptFlow> cases = {{GST_FLOW_OK, GST_FLOW_OK},
                                              {GST_FLOW_FLUSHING, GST_FLOW_OK},
                                              {GST_FLOW_EOS, GST_FLOW_OK},
                                              {GST_FLOW_NOT_NEGOTIATED, GST_FLOW_NOT_NEGOTIATED},
                                              {GST_FLOW_ERROR, GST_FLOW_ERROR}};
  return cases;
}

} // namespace qvtest

#endif
