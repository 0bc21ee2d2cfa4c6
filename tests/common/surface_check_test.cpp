/*
 * Tests qv_surface_map and qv_surface_map_input against buffers from the fixture's surface
 * allocators and against plain system memory. A table of cases builds each buffer, may damage its
 * QvBufSurface, and expects a surface back only for the sane ones, with a reason string when it is
 * refused. A non-null result means the buffer is mapped, so the test unmaps only then. check_input
 * runs the input variant on a fakesink with a private bus, to read the error it posts for a wrong
 * GPU or for memory that is not a surface.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bus_fixture.h"
#include "surface_check.h"
#include "surface_fixture.h"

namespace {

using Mutate = void (*)(QvBufSurface *);

// One row: how to build the buffer, an optional damage to its surface before the check, and
// whether the check must accept it.
struct CheckCase {
  const char *name;
  const QvSurfaceAllocatorSpec *spec;  // NULL: system memory
  QvBufSurfaceColorFormat format;
  guint batch;
  Mutate mutate;
  bool usable;
};

// The last three rows start from a valid two-slot muxer surface and each break one field: more
// slots filled than the batch holds, no slot list, or a zero height in slot 1.
const CheckCase kCases[] = {
    {"muxer batch", &qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_YUV420, 4, nullptr, true},
    {"converter single", &qv_surface_spec_converter, QVBUF_COLOR_FORMAT_BGRx, 1, nullptr, true},
    {"decoder surface", &qv_surface_spec_vpudecode, QVBUF_COLOR_FORMAT_YUV420, 1, nullptr, true},
    {"system memory", nullptr, QVBUF_COLOR_FORMAT_YUV420, 1, nullptr, false},
    {"no slot", &qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_YUV420, 0, nullptr, false},
    {"unsupported format", &qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_BGR, 2, nullptr, false},
    {"overfilled", &qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_YUV420, 2,
     [](QvBufSurface *s) { s->numFilled = 3; }, false},
    {"lost slot list", &qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_YUV420, 2,
     [](QvBufSurface *s) { s->surfaceList = nullptr; }, false},
    {"slot without size", &qv_surface_spec_streammux, QVBUF_COLOR_FORMAT_YUV420, 2,
     [](QvBufSurface *s) { s->surfaceList[1].height = 0; }, false},
};

TEST(SurfaceCheck, AcceptsOnlySaneSurfacesOfOurAllocators)
{
  for (const CheckCase &c : kCases) {
    SCOPED_TRACE(c.name);
    // Rows with no spec get a plain allocation that carries no surface.
    GstBuffer *buf = c.spec ? qvtest::make_surface_buffer(c.spec, 0, c.batch, 8, 8, c.format)
                            : gst_buffer_new_allocate(nullptr, 96, nullptr);
    ASSERT_NE(buf, nullptr);
    QvBufSurface *surf = c.spec ? qvtest::surface_of(buf) : nullptr;
    // Saved before mutate so that the lost-slot-list row gets its pointer back before the buffer
    // is released.
    QvBufSurfaceParams *list = surf ? surf->surfaceList : nullptr;
    if (c.mutate)
      c.mutate(surf);
    GstMapInfo map;
    const char *why = nullptr;
    QvBufSurface *checked = qv_surface_map(buf, &map, &why);
    // On refusal, why holds the reason, which is printed to explain an unexpected result.
    EXPECT_EQ(checked != nullptr, c.usable) << (why ? why : "");
    if (checked)
      gst_buffer_unmap(buf, &map);
    else
      EXPECT_NE(why, nullptr);
    // Puts back the pointer cleared by the lost-slot-list row; the other rows leave it as it was.
    if (surf)
      surf->surfaceList = list;
    gst_buffer_unref(buf);
  }
}

TEST(SurfaceCheck, TwoMemoriesAreRefused)
{
  GstBuffer *buf = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 1, 8, 8, QVBUF_COLOR_FORMAT_YUV420);
  GstBuffer *other = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 0, 1, 8, 8, QVBUF_COLOR_FORMAT_YUV420);
  // The append takes the reference that gst_buffer_get_memory returned, so buf now has two
  // memories and other still needs its own unref.
  gst_buffer_append_memory(buf, gst_buffer_get_memory(other, 0));
  GstMapInfo map;
  // Passing no reason pointer is accepted; only the null result is checked.
  EXPECT_EQ(qv_surface_map(buf, &map, nullptr), nullptr);
  gst_buffer_unref(other);
  gst_buffer_unref(buf);
}

/* Posts through an element on a private bus and returns the error, if any. */
std::optional<qvtest::BusMessage> check_input(GstBuffer *buf, guint gpu_id, bool *mapped)
{
  GstElement *e = gst_element_factory_make("fakesink", nullptr);
  GstBus *bus = gst_bus_new();
  // A private bus catches what qv_surface_map_input posts on the element; the bus is detached
  // before both are released.
  gst_element_set_bus(e, bus);
  GstMapInfo map;
  // The last argument is the error text that a GPU mismatch posts, as the test below checks.
  QvBufSurface *surf = qv_surface_map_input(e, buf, &map, gpu_id, "wrong GPU for this element");
  *mapped = surf != nullptr;
  if (surf)
    gst_buffer_unmap(buf, &map);
  auto error = qvtest::pop_message(bus);
  gst_element_set_bus(e, nullptr);
  gst_object_unref(bus);
  gst_object_unref(e);
  return error;
}

TEST(SurfaceCheck, InputCheckPostsStreamAndGpuErrors)
{
  GstBuffer *gpu1 = qvtest::make_surface_buffer(&qv_surface_spec_streammux, 1, 1, 8, 8, QVBUF_COLOR_FORMAT_YUV420);
  GstBuffer *sys = gst_buffer_new_allocate(nullptr, 96, nullptr);
  bool mapped = true;

  // The surface is on GPU 1 and the element on GPU 0: refused, with a resource error whose debug
  // text names both GPUs.
  auto err = check_input(gpu1, 0, &mapped);
  EXPECT_FALSE(mapped);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->matches(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED)) << *err;
  EXPECT_EQ(err->text, "wrong GPU for this element");
  EXPECT_NE(err->debug.find("the surface is on GPU 1, the element works on GPU 0"), std::string::npos) << err->debug;

  // Same GPU: mapped, and nothing is posted.
  err = check_input(gpu1, 1, &mapped);
  EXPECT_TRUE(mapped);
  EXPECT_FALSE(err.has_value()) << *err;

  // Memory from no surface allocator is refused with a stream error instead.
  err = check_input(sys, 0, &mapped);
  EXPECT_FALSE(mapped);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->domain, GST_STREAM_ERROR);
  EXPECT_NE(err->debug.find("the memory does not come from a surface allocator"), std::string::npos) << err->debug;

  gst_buffer_unref(gpu1);
  gst_buffer_unref(sys);
}

} // namespace
