/*
 * Checks the one-line progress display at three levels: the functions that build its text, the
 * bytes that Spinner, QemuImgProgress and LineDrawer write, and the percentage QemuImgProgress
 * reads from tokens such as "(37.52/100%)". Drawing is checked on a pseudo-terminal, whose master
 * end returns what was written to the slave end. On a pipe or a regular file nothing may be
 * written, though the percentage is still followed. Token tests pass descriptor -1, so they
 * exercise parsing without drawing. One test joins the meter to a real qemu-img run through
 * runCommand.
 */
#include "report/progress.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace tarvolin {
namespace {

// Makes the protected draw() reachable.
class LineDrawer : public TerminalProgress {
 public:
  using TerminalProgress::TerminalProgress;
  using TerminalProgress::draw;
  using TerminalProgress::enabled;
};

// Expects filled in 0 to 24; above that, the negative space count would convert to a huge size and
// the string constructor would throw.
std::string bar(int filled) { return std::string(filled, '=') + std::string(24 - filled, ' '); }

// ---- line building ----

TEST(ProgressLine, SpinnerBodyCyclesThroughTheFourFrames) {
  // The fifth entry repeats the first, which shows that the frame number wraps after four.
  const std::vector<std::string> expected = {"  lbl | ", "  lbl / ", "  lbl - ", "  lbl \\ ", "  lbl | "};
  for (std::size_t frame = 0; frame < expected.size(); ++frame) {
    EXPECT_EQ(spinnerBody("  lbl", frame), expected[frame]) << "frame " << frame;
  }
}

struct MeterCase {
  double percent;
  std::size_t frame;
  std::string body;
};
void PrintTo(const MeterCase& c, std::ostream* os) { *os << c.percent << " frame " << c.frame; }

class MeterBody : public testing::TestWithParam<MeterCase> {};

// A negative percentage means none is known and gives the spinner form without a bar; 0.01 is
// known and gives an empty bar.
TEST_P(MeterBody, BuildsBarPercentAndSpinner) {
  EXPECT_EQ(meterBody("  sda", GetParam().percent, GetParam().frame), GetParam().body);
}

// The bar has percent * 24 / 100 cells, rounded, and the number is padded to three places. For
// 37.52 that is 9 cells and " 38%". The ties 12.5 and 2.5 must give 13 and 3, where printf-style
// rounding to even would give 12 and 2.
INSTANTIATE_TEST_SUITE_P(
    ProgressLine, MeterBody,
    testing::Values(MeterCase{-1.0, 0, "  sda | "},                          // nothing seen yet
                    MeterCase{37.52, 2, "  sda [" + bar(9) + "]  38% - "},   // 9.0048 cells
                    MeterCase{50.0, 0, "  sda [" + bar(12) + "]  50% | "},
                    MeterCase{0.0, 1, "  sda [" + bar(0) + "]   0% / "},
                    MeterCase{0.01, 0, "  sda [" + bar(0) + "]   0% | "},
                    MeterCase{99.9, 3, "  sda [" + bar(24) + "] 100% \\ "},  // 23.976 cells
                    MeterCase{100.0, 4, "  sda [" + bar(24) + "] 100% | "},
                    MeterCase{12.5, 0, "  sda [" + bar(3) + "]  13% | "},    // half rounds up
                    MeterCase{2.5, 0, "  sda [" + bar(1) + "]   3% | "},     // 0.6 cells
                    MeterCase{6.25, 0, "  sda [" + bar(2) + "]   6% | "}));  // exactly 1.5 cells

TEST(ProgressLine, RedrawPadsOverALongerPreviousText) {
  EXPECT_EQ(redrawText("abcdef", 0), "\rabcdef");
  // Three spaces cover the "def" left over from a six-character line; a carriage return alone
  // moves the cursor but erases nothing.
  EXPECT_EQ(redrawText("abc", 6), "\rabc   ");
  EXPECT_EQ(redrawText("abcdef", 3), "\rabcdef");
  EXPECT_EQ(clearText(3), "\r   \r");
  // With nothing on the line, clearing writes no bytes at all, not even a carriage return.
  EXPECT_EQ(clearText(0), "");
}

// ---- drawing on a real pseudo-terminal ----

class PtyProgress : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // Raw mode, so the bytes read back are exactly the bytes written.
    termios tio{};
    ASSERT_EQ(tcgetattr(slave_, &tio), 0);
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &tio), 0);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, so the descriptors may still be -1
    // here.
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  // Everything written to the terminal so far; waits a little for late bytes.
  std::string readBack() {
    // Reading ends after 200 ms of silence, so each call takes at least that long unless a read
    // fails. The bytes are consumed: a second call returns only what was written since the first.
    std::string text;
    char buffer[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST_F(PtyProgress, TerminalIsRecognised) {
  EXPECT_TRUE(isTerminal(slave_));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(isTerminal(fds[0]));
  EXPECT_FALSE(isTerminal(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(isTerminal(-1));
}

TEST_F(PtyProgress, SpinnerTicksShowFramesInOrder) {
  Spinner spinner("  defining the VM", slave_);
  // The first tick draws frame 0 and the fifth wraps back to it. The lines are equally long, so no
  // padding appears between them.
  for (int i = 0; i < 5; ++i) spinner.onTick();
  const std::string l = "  defining the VM";
  EXPECT_EQ(readBack(), "\r" + l + " | \r" + l + " / \r" + l + " - \r" + l + " \\ \r" + l + " | ");
}

TEST_F(PtyProgress, SpinnerIgnoresOutputAndFinishBlanksIt) {
  Spinner spinner("  x", slave_);
  spinner.onOutput("(50/100%) noise");
  spinner.onFinish();
  EXPECT_EQ(readBack(), "");  // nothing drawn before the first tick
  spinner.onTick();
  spinner.onFinish();
  // "  x | " is six characters long, so the finish writes six spaces between two carriage returns.
  EXPECT_EQ(readBack(), "\r  x | \r      \r");
}

TEST_F(PtyProgress, DrawPadsAndFinishBlanksOnce) {
  LineDrawer line(slave_);
  ASSERT_TRUE(line.enabled());
  line.onFinish();  // nothing drawn yet
  line.draw("abcdef");
  line.draw("abc");
  line.onFinish();
  line.onFinish();  // already clear
  // The finish blanks three columns, not six: the padding after "abc" had already erased the rest,
  // so only the latest text's length counts. The second finish writes nothing.
  EXPECT_EQ(readBack(), "\rabcdef\rabc   \r   \r");
  line.draw("again");  // usable after a finish
  // The finish also resets the remembered length, so the new text gets no padding.
  EXPECT_EQ(readBack(), "\ragain");
}

TEST_F(PtyProgress, MeterRedrawsOnOutputAndTick) {
  QemuImgProgress meter("  sda", slave_);
  // This half token gives no percentage yet, so the line is drawn in spinner form. The next chunk
  // completes "(50.00/100%)" and brings the bar. Output redraws stay on the same frame; only the
  // tick moves it from | to /.
  meter.onOutput("    (50.0");
  meter.onOutput("0/100%)\r");
  meter.onTick();
  meter.onFinish();
  const std::string first = "  sda | ";
  const std::string second = "  sda [" + bar(12) + "]  50% | ";
  const std::string third = "  sda [" + bar(12) + "]  50% / ";
  EXPECT_EQ(readBack(), "\r" + first + "\r" + second + "\r" + third + "\r" + std::string(third.size(), ' ') + "\r");
}

// ---- not a terminal: nothing is ever written ----

class InertProgress : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  std::string written() {
    ::close(fds_[1]);
    // The write end has to be closed first, or the read loop would wait forever for end-of-file.
    // Setting -1 keeps TearDown from closing that number a second time. Call this last, since the
    // progress objects hold the same descriptor.
    fds_[1] = -1;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  int fds_[2] = {-1, -1};
};

TEST_F(InertProgress, PipeGetsZeroBytes) {
  Spinner spinner("  label", fds_[1]);
  QemuImgProgress meter("  sda", fds_[1]);
  LineDrawer line(fds_[1]);
  EXPECT_FALSE(line.enabled());
  for (int i = 0; i < 20; ++i) {
    spinner.onTick();
    meter.onOutput("(" + std::to_string(i * 5) + ".0/100%)\r");
    meter.onTick();
    line.draw("text");
  }
  spinner.onFinish();
  meter.onFinish();
  line.onFinish();
  // The last token is for i = 19, and 19 * 5 = 95.
  EXPECT_EQ(meter.lastPercent(), 95.0);  // the meter still follows the tokens
  EXPECT_EQ(written(), "");
}

TEST(InertProgressFile, RegularFileGetsZeroBytes) {
  test::TempDir dir;
  const std::string path = dir.file("progress.out");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    // These objects die before the descriptor is closed, so anything written by their destructors
    // would land in the file and fail the test as well.
    Spinner spinner("  label", fd);
    QemuImgProgress meter("  sda", fd);
    spinner.onTick();
    meter.onOutput("(42/100%)");
    meter.onTick();
    spinner.onFinish();
    meter.onFinish();
  }
  ::close(fd);
  EXPECT_EQ(test::readFile(path), "");
}

// ---- token reading ----

struct TokenCase {
  // Used as the test's name suffix, so it must be unique within the suite and contain only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> chunks;
  double percent;
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class MeterTokens : public testing::TestWithParam<TokenCase> {};

TEST_P(MeterTokens, FollowsTheLastReadableToken) {
  QemuImgProgress meter("  sda", -1);
  // Each element is delivered as a separate onOutput call, which is how the cases place a split
  // inside a token.
  for (const std::string& chunk : GetParam().chunks) meter.onOutput(chunk);
  EXPECT_DOUBLE_EQ(meter.lastPercent(), GetParam().percent);
}

// A rejected token in a later chunk leaves the last accepted value in place: 37.5 stays after 150.
// Within one chunk only the last token is considered, so "(12.5/100%) (abc/100%)" yields -1 rather
// than 12.5. In the long-chunk case 1002 bytes are cut to the last 256, which still end in "(6",
// and the next chunk makes it 64.
INSTANTIATE_TEST_SUITE_P(
    Meter, MeterTokens,
    testing::Values(TokenCase{"NoOutput", {}, -1.0},
                    TokenCase{"QemuImgLine", {"    (37.52/100%)\r"}, 37.52},
                    TokenCase{"SplitInTheNumber", {"(50.0", "0/100%)"}, 50.0},
                    TokenCase{"SplitInTheMarker", {"    (42.00/10", "0%)\r"}, 42.0},
                    TokenCase{"SplitAfterALongChunk", {std::string(1000, 'x') + "(6", "4/100%)"}, 64.0},
                    TokenCase{"LeadingWhitespace", {"( 42/100%)"}, 42.0},
                    TokenCase{"TinyValue", {"(0.01/100%)"}, 0.01},
                    TokenCase{"NearlyDone", {"(99.9/100%)"}, 99.9},
                    TokenCase{"Bounds", {"(0/100%)", "(100/100%)"}, 100.0},
                    TokenCase{"SmallerIsAccepted", {"(60/100%)", "(20/100%)"}, 20.0},
                    TokenCase{"AboveHundredKeepsLast", {"(37.5/100%)", "(150/100%)"}, 37.5},
                    TokenCase{"NegativeKeepsLast", {"(37.5/100%)", "(-5/100%)"}, 37.5},
                    TokenCase{"NotANumber", {"(abc/100%)"}, -1.0},
                    TokenCase{"NanAndInfIgnored", {"(10/100%)", "(nan/100%)", "(inf/100%)"}, 10.0},
                    TokenCase{"OutOfRange", {"(10/100%)", "(1e999/100%)"}, 10.0},
                    TokenCase{"StopsAtFirstNonNumber", {"(42.5abc/100%)"}, 42.5},
                    TokenCase{"DecimalNotHex", {"(0x10/100%)"}, 0.0},
                    TokenCase{"OnlyTheLastTokenCounts", {"(12.5/100%) (abc/100%)"}, -1.0},
                    TokenCase{"MarkerWithoutOpen", {"42/100%)"}, -1.0},
                    TokenCase{"ErrorText", {"qemu-img: Could not open 'x': No such file\n"}, -1.0}),
    [](const testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

TEST(Meter, BufferKeepsOnlyTheLast256Bytes) {
  QemuImgProgress meter("  sda", -1);
  meter.onOutput("short");
  EXPECT_EQ(meter.bufferSize(), 5u);
  meter.onOutput(std::string(1000, 'y'));
  // 5 + 1000 bytes are cut to 256, so memory stays bounded however much the child prints.
  EXPECT_EQ(meter.bufferSize(), 256u);
  for (int i = 0; i < 100; ++i) {
    meter.onOutput(std::string(4096, 'z'));
    ASSERT_EQ(meter.bufferSize(), 256u);
  }
  EXPECT_EQ(meter.lastPercent(), -1.0);
}

TEST(Meter, FollowsARealQemuImgConvert) {
  test::TempDir dir;
  const std::string source = dir.file("tarvolin-test-meter.vmdk");
  const CommandResult created = runCommand({"qemu-img", "create", "-q", "-f", "vmdk", source, "64M"});
  // 127 is the runner's code for a program it could not find; any other failure of qemu-img must
  // fail the test, not skip it.
  if (created.exitCode == 127) GTEST_SKIP() << "qemu-img not installed";
  ASSERT_EQ(created.exitCode, 0) << created.stderrText;

  QemuImgProgress meter("  sda", -1);
  CommandOptions options;
  options.progress = &meter;
  const CommandResult converted = runCommand(
      {"qemu-img", "convert", "-p", "-f", "vmdk", "-O", "qcow2", source, dir.file("tarvolin-test-meter.qcow2")},
      options);
  ASSERT_EQ(converted.exitCode, 0) << converted.stderrText;
  // Shows that the 100 below was read from real tokens in the captured stdout.
  EXPECT_NE(converted.stdoutText.find("/100%)"), std::string::npos) << converted.stdoutText;
  EXPECT_DOUBLE_EQ(meter.lastPercent(), 100.0);
}

// Switches LC_NUMERIC to a locale with a decimal comma for the object's life, building one
// with localedef into a scratch folder when none is installed.
class CommaLocale {
 public:
  CommaLocale() {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string behind the returned
    // pointer.
    saved_ = previous != nullptr ? previous : "C";
    const char* locpath = std::getenv("LOCPATH");
    hadLocpath_ = locpath != nullptr;
    if (hadLocpath_) savedLocpath_ = locpath;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      // A failed setlocale returns null and leaves the locale as it was, so the next name can
      // simply be tried.
      if (std::setlocale(LC_NUMERIC, name) != nullptr) {
        active_ = true;
        return;
      }
    }
    // The folder must carry the locale's name, since setlocale looks for that name under LOCPATH.
    const std::string target = dir_.file("de_DE.UTF-8");
    // localedef exits with 1 when it gave warnings but still wrote the locale, so only higher
    // codes, including 127 for a missing program, give up.
    if (runCommand({"localedef", "-i", "de_DE", "-f", "UTF-8", target}).exitCode > 1) return;
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  ~CommaLocale() {
    // The destructor body runs before dir_ is destroyed, so the old locale is back before the
    // folder holding a built one goes away.
    std::setlocale(LC_NUMERIC, saved_.c_str());
    if (hadLocpath_) {
      ::setenv("LOCPATH", savedLocpath_.c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
  }
  bool active() const { return active_; }

 private:
  test::TempDir dir_;
  std::string saved_;
  std::string savedLocpath_;
  bool hadLocpath_ = false;
  bool active_ = false;
};

TEST(Meter, DecimalPointDoesNotFollowTheLocale) {
  CommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma available";
  // Under a decimal comma, strtod stops at the point and returns 37. The meter must still read
  // 37.52 from the same digits.
  ASSERT_EQ(std::strtod("37.52", nullptr), 37.0);  // the locale really is in force
  QemuImgProgress meter("  sda", -1);
  meter.onOutput("    (37.52/100%)\r");
  EXPECT_DOUBLE_EQ(meter.lastPercent(), 37.52);
}

}  // namespace
}  // namespace tarvolin
