#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host/HostProcess.h"
#include "platform/doc/PJsonParse.h"
#include "support/Waiter.h"

extern char** environ;

namespace {

using testing::HasSubstr;
using testing::Not;

const char kSample[] = "5A3B7C1E-2D4F-4A6B-8C9D-0E1F2A3B4C5D";
constexpr int kFailed = 1;
constexpr int kUnreachable = 3;

class Zxctl : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(m_host.Home().Root().c_str(), 0755), 0);
    m_host.AddEntry(std::string(R"({"name":"zxsample","path":")") + ZX_SAMPLE_PLUGIN + R"(","guid":")" +
                    kSample + "\"}");
    m_host.Home().WriteFile("etc/zxagent/commandroute.json", R"({"commandroute":[]})");
    m_host.Home().WriteFile(
        "etc/zxagent/zxagent.json",
        R"({"tconf":{"tconf_url":"127.0.0.1:1"},"zxcloudconf":{"proxy":"http://u:s3cr3t@p"}})");
    m_host.Home().WriteFile("etc/coms/client/bad/config.json", "{");
    m_host.Start();
    ASSERT_TRUE(m_host.WaitRunning());
  }

  pid_t Spawn(std::vector<std::string> listArgs, const std::string& strOut) {
    listArgs.insert(listArgs.begin(), ZXCTL_PROGRAM);
    listArgs.push_back("--home");
    listArgs.push_back(m_host.Home().Root().Str());
    std::vector<char*> listRaw;
    for (std::string& strArg : listArgs)
      listRaw.push_back(strArg.data());
    listRaw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, ZXCTL_PROGRAM, &actions, nullptr, listRaw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static int Wait(pid_t pid) {
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  }
  int Run(const std::vector<std::string>& listArgs) {
    const std::string strOut = m_host.Home().Path("out.txt").Str();
    const int iExit = Wait(Spawn(listArgs, strOut));
    m_strOutput = m_host.Home().ReadFile("out.txt").Str();
    return iExit;
  }
  // The host serves questions as soon as it has joined its bus.
  void WaitServed() {
    ASSERT_TRUE(EventuallyTrue([this] { return Run({"status"}) == 0; })) << m_strOutput << m_host.HostLog();
  }

  CHostProcess m_host;
  std::string m_strOutput;
};

TEST_F(Zxctl, StatusAndComponents) {
  WaitServed();
  EXPECT_THAT(m_strOutput, HasSubstr("zxsample running"));
  EXPECT_THAT(m_strOutput, HasSubstr("run/bus, connected"));
  ASSERT_EQ(Run({"--json", "status"}), 0);
  zxtools::CPJsonParse json;
  EXPECT_NE(json.LoadBuffer(m_strOutput.data(), m_strOutput.size()), 0) << m_strOutput;
  ASSERT_EQ(Run({"components"}), 0);
  EXPECT_THAT(m_strOutput, HasSubstr(kSample));
  EXPECT_THAT(m_strOutput, HasSubstr("no rights"));
}

TEST_F(Zxctl, NoHost_SaysSo) {
  WaitServed();
  m_host.Signal(SIGTERM);
  ASSERT_EQ(m_host.WaitExit(), 0);
  EXPECT_EQ(Run({"status"}), kUnreachable);
  EXPECT_THAT(m_strOutput, HasSubstr("is zxhost running?"));
  EXPECT_EQ(Run({"send", kSample, "--type", "20001"}), kUnreachable);
  EXPECT_EQ(Run({"doctor", "--offline"}), kFailed);
  EXPECT_THAT(m_strOutput, HasSubstr("systemctl start zxagent"));
  EXPECT_EQ(Run({"routes"}), 0);
}

TEST_F(Zxctl, Send_TellsWhatCameBack) {
  WaitServed();
  EXPECT_EQ(Run({"send", kSample, "--type", "20001", "--data", "x"}), kFailed);
  EXPECT_THAT(m_strOutput, HasSubstr("0xB0030001")) << "the sample takes commands from the task manager only";
  EXPECT_EQ(Run({"send", kSample, "--type", "77"}), kFailed);
  EXPECT_THAT(m_strOutput, HasSubstr("does not take this type"));
  EXPECT_EQ(Run({"send", "00000000-0000-0000-0000-00000000000A", "--type", "1"}), kFailed);
  EXPECT_THAT(m_strOutput, HasSubstr("nobody on the bus"));
  EXPECT_EQ(Run({"send", "nobody", "--type", "1"}), 2);
  EXPECT_EQ(Run({"--json", "send", kSample, "--type", "77"}), kFailed);
  EXPECT_THAT(m_strOutput, HasSubstr("\"status\":"));
}

TEST_F(Zxctl, Watch_ShowsMessagesAsTheyCross) {
  WaitServed();
  const std::string strOut = m_host.Home().Path("watch.txt").Str();
  const pid_t pid = Spawn({"watch"}, strOut);
  const auto seen = [&](const char* pszWhat) {
    return m_host.Home().Exists("watch.txt") &&
           m_host.Home().ReadFile("watch.txt").Find(pszWhat) != CPString::npos;
  };
  EXPECT_TRUE(EventuallyTrue([&] {
    Run({"send", kSample, "--type", "20001", "--data", "<secret>"});
    return seen("status 0xB0030001 to 20001") && seen("refused: wrong sender");
  })) << m_host.Home().ReadFile("watch.txt").Str();
  EXPECT_TRUE(seen("20001 policy, 8 B"));
  EXPECT_FALSE(seen("secret"));
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
}

TEST_F(Zxctl, Bundle_HoldsStatusAndNoSecret) {
  WaitServed();
  m_host.Home().WriteFile("etc/zxagent/key.pem",
                          "-----BEGIN PRIVATE KEY-----\ns3cr3t\n-----END PRIVATE KEY-----\n", 0600);
  m_host.Home().WriteFile("etc/zxagent/password.json", R"({"password":"s3cr3t","note":"kept"})");
  m_host.Home().WriteFile("log/odd.log", "2026-01-01 token=s3cr3t\n");
  ASSERT_EQ(symlink("/etc/shadow", m_host.Home().Path("etc/zxagent/link.json").c_str()), 0);
  ASSERT_EQ(mkfifo(m_host.Home().Path("log/fifo.log").c_str(), 0600), 0);
  const std::string strBundle = m_host.Home().Path("bundle.tar.gz").Str();
  ASSERT_EQ(Run({"bundle", strBundle}), 0) << m_strOutput;
  EXPECT_EQ(m_host.Home().Mode("bundle.tar.gz"), 0600u);
  m_host.Home().MakeDir("open");
  ASSERT_EQ(std::system(("tar -C " + m_host.Home().Path("open").Str() + " -xzf " + strBundle).c_str()), 0);
  EXPECT_NE(std::system(("grep -rq s3cr3t " + m_host.Home().Path("open").Str()).c_str()), 0);
  EXPECT_THAT(m_host.Home().ReadFile("open/zxagent/etc/zxagent/password.json").Str(), HasSubstr("kept"));
  EXPECT_THAT(m_host.Home().ReadFile("open/zxagent/host/status.json").Str(), HasSubstr("plugins"));
  EXPECT_FALSE(m_host.Home().Exists("open/zxagent/etc/zxagent/key.pem"));
  EXPECT_FALSE(m_host.Home().Exists("open/zxagent/etc/zxagent/link.json"));
  EXPECT_EQ(Run({"bundle", strBundle}), kFailed) << "nothing is overwritten";
}

}  // namespace
