/* The descriptors of the plug-in files, read from the files themselves. */
#include <dlfcn.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Each plug-in library is loaded from VOREL_PLUGIN_DIR with RTLD_LOCAL, and its
// gst_plugin_<name>_get_desc entry is looked up by name. The fields of the descriptor it returns
// are then checked against the expected ones.
TEST(PluginDescriptor, NamesGStreamer110AndTheProjectsFields)
{
  const struct {
    const char *name, *description;
  } plugins[] = {{"vorel_streammux", "Template qvstreammux"},
                 {"vorel_converter", "Template qvconverter"},
                 {"vorel_analytics", "Template qvanalytics"}};
  for (const auto &p : plugins) {
    const std::string file = std::string(VOREL_PLUGIN_DIR) + "/lib" + p.name + ".so";
    void *module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // dlerror gives the loader's reason, such as a missing file or a symbol that RTLD_NOW could
    // not resolve.
    ASSERT_NE(module, nullptr) << dlerror();
    void *symbol = dlsym(module, (std::string("gst_plugin_") + p.name + "_get_desc").c_str());
    ASSERT_NE(symbol, nullptr) << p.name;
    const GstPluginDesc *desc = reinterpret_cast<const GstPluginDesc *(*)(void)>(symbol)();
    EXPECT_EQ(desc->major_version, 1) << p.name;
    EXPECT_EQ(desc->minor_version, 10) << p.name;
    EXPECT_STREQ(desc->name, p.name);
    EXPECT_STREQ(desc->description, p.description);
    EXPECT_STREQ(desc->version, "1.1.4");
    EXPECT_STREQ(desc->license, "LGPL");
    EXPECT_STREQ(desc->source, "vorel");
    EXPECT_STREQ(desc->package, "Vorel");
    // The descriptor is read only while the module is still loaded.
    dlclose(module);
  }
}

} // namespace
