/*
 * Tests the backend configuration codec and the store that keeps it in the config folder.
 * encodeFile and decodeFile are checked for exact output, round trips, tolerated input and input
 * that rejects the file; BackendStore is checked for set, save, load, clear, file mode and saves
 * racing from several threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/base/files.h"
#include "core/config/backend_store.h"
#include "testing/env.h"

namespace qm::config {
namespace {

TEST(BackendFile, WritesOneSortedLineWithEveryField) {
  ModelConfigs models;
  models["zeta"].Backends["vllm"] = {"http://localhost:8000/v1", true, 0, ""};
  models["alpha"].Backends["ollama"] = {"http://localhost:11434", false, 0, ""};
  models["alpha"].Backends["commercial"] = {"https://api.x/<v1>&", true, 2, "sk-1"};
  EXPECT_EQ(encodeFile(models),
            R"({"models":{"alpha":{"backends":{"commercial":{"url":"https://api.x/\u003cv1\u003e\u0026",)"
            R"("enabled":true,"providerType":2,"apiKey":"sk-1"},"ollama":{"url":"http://localhost:11434",)"
            R"("enabled":false,"providerType":0,"apiKey":""}}},"zeta":{"backends":{"vllm":{"url":)"
            R"("http://localhost:8000/v1","enabled":true,"providerType":0,"apiKey":""}}}}})"
            "\n");
  // Decoding the encoded text must give back an equal map, so a round trip loses nothing.
  auto back = decodeFile(encodeFile(models));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, models);
}

TEST(BackendFile, ReadsLeniently) {
  // Each case is decoded alone, and models is how many entries the result must hold.
  struct Case {
    const char* text;
    size_t models;
  } cases[] = {
      {R"({"models":null})", 0},
      {R"({})", 0},
      {R"(null)", 0},
      {R"({"models":{"m":{}}})", 1},
      {R"({"models":{"m":{"backends":null}}})", 1},
      {R"({"models":{"m":{"backends":{"vllm":{"url":"u","extra":[1,2]}}}},"other":1})", 1},
      {R"({"Models":{"m":{"Backends":{"vllm":{"URL":"u","Enabled":true}}}}})", 1},
      {R"({"models":{"m":{}}} trailing text after the first value)", 1},
  };
  for (const auto& c : cases) {
    auto decoded = decodeFile(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message;
    EXPECT_EQ(decoded->size(), c.models) << c.text;
  }
  // Keys spelled with other capitals still fill their fields, so URL and Enabled land in the
  // backend checked below.
  auto folded = decodeFile(R"({"Models":{"m":{"Backends":{"vllm":{"URL":"u","Enabled":true}}}}})");
  EXPECT_EQ((*folded)["m"].Backends["vllm"], (BackendConfig{"u", true, 0, ""}));
}

TEST(BackendFile, RejectsTheWholeFileForAnyWrongValue) {
  // Each text must fail as a whole: a providerType out of range or fractional, a value of the
  // wrong JSON type, text cut short, or no text at all.
  const char* cases[] = {
      R"({"models":{"m":{"backends":{"vllm":{"providerType":65536}}}}})",
      R"({"models":{"m":{"backends":{"vllm":{"providerType":-1}}}}})",
      R"({"models":{"m":{"backends":{"vllm":{"providerType":1.5}}}}})",
      R"({"models":{"m":{"backends":{"vllm":{"url":5}}}}})",
      R"({"models":{"m":{"backends":{"vllm":{"enabled":"yes"}}}}})",
      R"({"models":{"m":{"backends":[]}}})",
      R"({"models":[]})",
      R"([])",
      R"({"models":{"m":{"backends":{"vllm":{"url":"u"}}}})",  // cut short
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(decodeFile(text).ok()) << text;
}

TEST(BackendStore, SavesAndLoadsThroughTheConfigFolder) {
  testing::TempConfigDir dir;
  BackendStore store;
  store.set("m", "ollama", {"http://localhost:11434", true, 0, ""});
  store.set("m", "vllm", {"http://localhost:8000", false, 0, ""});
  store.save();

  // The saved file must have mode 0600, readable and writable by its owner alone.
  struct stat st {};
  ASSERT_EQ(stat((dir.dir() / kBackendsFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  BackendStore again;
  again.load();
  EXPECT_EQ(again.snapshot(), store.snapshot());

  // An invalid file is ignored whole and leaves the store as it was.
  ASSERT_FALSE(writePrivateFile(BackendStore::path(),
                                R"({"models":{"x":{"backends":{"vllm":{"providerType":99999}}}}})"));
  // Loading the rejected file keeps the snapshot from the earlier load.
  again.load();
  EXPECT_EQ(again.snapshot(), store.snapshot());

  again.clear();
  EXPECT_TRUE(again.snapshot().empty());
  // clear empties the store and also removes the file.
  EXPECT_FALSE(std::filesystem::exists(dir.dir() / kBackendsFileName));
}

TEST(BackendStore, ConcurrentSavesLeaveACompleteCurrentFile) {
  testing::TempConfigDir dir;
  BackendStore store;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        store.set("model-" + std::to_string(t), "vllm", {"http://h/" + std::to_string(i), true, 0, ""});
        store.save();
      }
    });
  }
  for (auto& w : writers) w.join();
  auto text = readFile(BackendStore::path());
  ASSERT_TRUE(text);
  auto decoded = decodeFile(*text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, store.snapshot());
  EXPECT_EQ((*decoded)["model-3"].Backends["vllm"].URL, "http://h/24");
}

}  // namespace
}  // namespace qm::config
