// The render-template command, run as users run it.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// status holds the tool's exit code, or -1 when the process did not exit normally. out holds
// stdout and stderr merged together.
struct ToolRun {
  int status;
  std::string out;
};

class RenderTemplateTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("BURNIX_BINARY_DIR");
    tool_ = bin ? std::string(bin) + "/bin/render-template" : std::string();
    // When the binary is missing or not executable, the test fails if CI is "true" and is skipped
    // otherwise. FAIL() returns from SetUp, so the skip is only reached outside CI.
    if (tool_.empty() || access(tool_.c_str(), X_OK) != 0) {
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "render-template not built: " << tool_;
      GTEST_SKIP() << "render-template not built (run through ctest after a full build)";
    }
    // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable. Each test gets its own
    // directory, which TearDown removes.
    char dir[] = "/tmp/render-template-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // The directory is removed only if SetUp got as far as creating it. A skipped test leaves dir_
    // empty.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the tool reads it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  ToolRun run(const std::string& args) {
    ToolRun r{0, {}};
    // Arguments pass through the shell unquoted, so paths must not contain spaces. Adding 2>&1
    // lets the tests search error messages in out.
    FILE* p = popen((tool_ + " " + args + " 2>&1").c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    // The tests expect exit code 0 on success, 1 on template errors or an unknown --name, and 2
    // for bad context JSON or a wrong argument count.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  std::string tool_, dir_;
};

TEST_F(RenderTemplateTool, RendersJinjaFilesAndTokenizerConfigs) {
  std::string context = write("ctx.json", R"({"messages": [{"role": "user", "content": "Hi"}], "tools": [{"n": 1}],
                                             "add_generation_prompt": true, "extra": 1.5})");
  ToolRun plain = run(write("t.jinja", "{% for m in messages %}{{ m.role }}:{{ m.content }}{% endfor %}|{{ extra }}\n") +
                  " " + context);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "user:Hi|1.5");

  // A list of named templates: tools choose "tool_use", --name chooses any; special tokens come from the file.
  std::string config = write("tokenizer_config.json", R"({"bos_token": {"content": "<s>"}, "chat_template": [
      {"name": "default", "template": "{{ bos_token }}default"},
      {"name": "tool_use", "template": "{{ bos_token }}tools {{ tools|length }}"}]})");
  // The context has tools and no --name is given, so the tool_use entry is chosen. tools|length
  // counts the single tool, and bos_token comes from the config's content field.
  EXPECT_EQ(run(config + " " + context).out, "<s>tools 1");
  EXPECT_EQ(run("--name default " + config + " " + context).out, "<s>default");
  ToolRun missing = run("--name nope " + config + " " + context);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("no chat template named \"nope\""), std::string::npos) << missing.out;
}

TEST_F(RenderTemplateTool, ReportsErrorsWithLines) {
  std::string context = write("ctx.json", "{}");
  ToolRun bad = run(write("bad.jinja", "ok\n{% if %}") + " " + context);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("line 2"), std::string::npos) << bad.out;
  ToolRun raised = run(write("raise.jinja", "{{ raise_exception('no messages') }}") + " " + context);
  EXPECT_EQ(raised.status, 1);
  EXPECT_NE(raised.out.find("no messages"), std::string::npos) << raised.out;
  EXPECT_EQ(run(write("t.jinja", "x") + " " + write("broken.json", "{nope")).status, 2);
  EXPECT_EQ(run("only-one-argument").status, 2);
  // --now 0 pins the clock at the epoch, which is why strftime_now('%Y') renders 1970.
  EXPECT_EQ(run("--now 0 " + write("time.jinja", "{{ strftime_now('%Y') }}") + " " + context).out, "1970");
}

}  // namespace
