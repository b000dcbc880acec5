// The base record, the decision rules and the player's choice.
#include "tq/host/sync_base.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "savesync_fixture.h"
#include "tq/host/save_sync.h"

namespace {

using savesync::choice_kind;

// Three distinct hashes of 32 lowercase hex digits, the length and form that parse_choice and
// read_base accept; in the tables an empty string stands for no save or no base.
const std::string A(32, 'a'), B(32, 'b'), C(32, 'c');

// Each row gives this device's hash, the base, the cloud's hash, the two save times and the ask
// flag, then the expected outcome and whether both sides changed. A side that alone differs from
// the base moves to the other, whatever the times: in {A, A, B, 9, 5} the cloud wins although this
// device saved later. When both changed, the newer time wins and a tie goes to this device. With
// ask set, both-changed becomes SS_UNDECIDED. Ask has no effect when only one side has a save.
TEST(SsDecide, Rules) {
  struct Case {
    std::string local, base, cloud;
    int64_t local_saved, cloud_saved;
    int ask;
    int outcome, both;
  };
  const Case cases[] = {
      {"", "", "", 0, 0, 0, SS_NOTHING, 0},
      {"", A, "", 0, 0, 1, SS_NOTHING, 0},
      {A, "", "", 5, 0, 0, SS_SEND, 0},  // the cloud has none: whatever the base
      {A, B, "", 5, 0, 1, SS_SEND, 0},
      {A, B, A, 5, 9, 1, SS_NOTHING, 0},
      {"", "", B, 0, 9, 1, SS_BRING_IN, 0},  // nothing here: whatever the base
      {"", C, B, 0, 9, 0, SS_BRING_IN, 0},
      {A, A, B, 9, 5, 0, SS_BRING_IN, 0},   // only the cloud changed
      {A, B, B, 5, 9, 1, SS_SEND, 0},       // only this device changed
      {A, "", B, 5, 9, 0, SS_BRING_IN, 1},  // no base: the newer wins
      {A, "", B, 9, 5, 0, SS_SEND, 1},
      {A, "", B, 7, 7, 0, SS_SEND, 1},     // equal times go to this device
      {A, C, B, 5, 9, 0, SS_BRING_IN, 1},  // the base is neither
      {A, C, B, 5, 9, 1, SS_UNDECIDED, 1},
      {A, "", B, 9, 5, 1, SS_UNDECIDED, 1},
  };
  for (const Case &c : cases) {
    // Preset to -1, so the check shows that ss_decide writes both on every path, including the
    // rows that expect 0.
    int both = -1;
    EXPECT_EQ(ss_decide(c.local.c_str(), c.base.c_str(), c.cloud.c_str(), c.local_saved,
                        c.cloud_saved, c.ask, &both),
              c.outcome)
        << c.local << " " << c.base << " " << c.cloud;
    EXPECT_EQ(both, c.both) << c.local << " " << c.base << " " << c.cloud;
  }
}

// Only the exact lowercase words are accepted, and cloud: or local: must be followed by exactly 32
// lowercase hex digits. local:none is accepted but cloud:none is refused. A refused value gives
// kind none, an empty hash and one [RED] line; an unset or empty value gives none with no output.
TEST(ParseChoice, Forms) {
  struct Case {
    const char *value;
    choice_kind kind;
    std::string hash;
    bool refused;
  };
  const std::string upper(32, 'A');
  const Case cases[] = {
      {nullptr, choice_kind::none, "", false},
      {"", choice_kind::none, "", false},
      {"ask", choice_kind::ask, "", false},
      {"offline", choice_kind::offline, "", false},
      {"local:none", choice_kind::local, "", false},
      {"cloud:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", choice_kind::cloud, A, false},
      {"local:0123456789abcdef0123456789abcdef", choice_kind::local,
       "0123456789abcdef0123456789abcdef", false},
      {"Ask", choice_kind::none, "", true},
      {"cloud:none", choice_kind::none, "", true},
      {"local:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", choice_kind::none, "", true},
      {"cloud:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", choice_kind::none, "", true},    // 31
      {"cloud:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", choice_kind::none, "", true},  // 33
      {"cloud:", choice_kind::none, "", true},
      {"offline ", choice_kind::none, "", true},
  };
  for (const Case &c : cases) {
    // Stderr is captured for every case, so a refusal must print its one line and every accepted
    // value must print nothing.
    testing::internal::CaptureStderr();
    savesync::choice got = savesync::parse_choice(c.value);
    std::string err = testing::internal::GetCapturedStderr();
    const char *shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(got.kind, c.kind) << shown;
    EXPECT_EQ(got.hash, c.hash) << shown;
    if (c.refused) {
      EXPECT_EQ(err, std::string("[tq] [RED] save sync: TQ_SAVE_SYNC_CHOICE=") + c.value +
                         " is not a choice (ask, cloud:<hash>, local:<hash>, local:none, "
                         "offline): ignored, the newer save wins\n");
    } else {
      EXPECT_EQ(err, "") << shown;
    }
  }
}

// The base sits beside the save, in a file named after the save path plus ".sync".
class BaseFileTest : public TempDirTest {
 protected:
  std::string save() const { return path("s"); }
  std::string base_of(const std::string &text) {
    write_file(save() + ".sync", text);
    // 32 hex digits plus the terminating zero.
    char out[33];
    savesync::read_base(save().c_str(), out);
    return out;
  }
};

// A line counts only if it starts with "base", then a tab, then exactly 32 lowercase hex digits;
// anything after them is ignored. A later invalid line does not clear an earlier valid one. A file
// with no valid line reads as an empty base.
TEST_F(BaseFileTest, ReadingRules) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text, base;
  };
  const Case cases[] = {
      {"# comment\nbase\t" + hex + "\n", hex},
      {"base\t" + hex, hex},  // no final line feed
      {"base\t" + hex + " trailing words\n", hex},
      {"base\t" + hex.substr(1) + "\n", ""},  // 31 digits
      {"base\t" + hex + "a\n", ""},           // 33 digits
      {"base\t0123456789ABCDEF0123456789ABCDEF\n", ""},
      {"base " + hex + "\n", ""},
      {" base\t" + hex + "\n", ""},
      {"base\t" + A + "\nbase\t" + B + "\n", B},  // the last valid line wins
      {"base\t" + A + "\nbase\tnot-a-hash\n", A},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(base_of(c.text), c.base) << c.text;
  fs::remove(save() + ".sync");
  // Preset to "x" so the check shows that a missing .sync file clears the output rather than
  // leaving it unchanged.
  char out[33] = "x";
  savesync::read_base(save().c_str(), out);
  EXPECT_STREQ(out, "");
}

TEST_F(BaseFileTest, WriteThenRead) {
  ASSERT_EQ(savesync::write_base(save().c_str(), A.c_str()), 0);
  // The written file is a comment line followed by one base line, which is the form ReadingRules
  // accepts.
  EXPECT_EQ(read_file(save() + ".sync"),
            "# save sync (tq/host/save_sync): the save last known to be the same here and in the "
            "cloud\nbase\t" +
                A + "\n");
  char out[33];
  savesync::read_base(save().c_str(), out);
  EXPECT_EQ(out, A);
}

TEST_F(BaseFileTest, FailedWriteKeepsTheOldBaseAndNoTemporary) {
  ASSERT_EQ(savesync::write_base(save().c_str(), A.c_str()), 0);
  std::string before = read_file(save() + ".sync");
  // Opened before the write so that the [RED] message it prints is captured.
  StderrPipe capture;
  {
    FileSizeLimit limit(40);  // shorter than the two lines
    EXPECT_EQ(savesync::write_base(save().c_str(), B.c_str()), -1);
  }
  // The size limit has been lifted by the end of the block above, so the reads below are not cut
  // short.
  std::string err = capture.take();
  EXPECT_EQ(err, "[tq] [RED] save sync: cannot write " + save() + ".sync (errno=" +
                     std::to_string(EFBIG) + "): the next start compares with the sync before\n");
  // The failed write leaves the earlier base byte for byte, and no ".sync.tmp" file is left
  // behind.
  EXPECT_EQ(read_file(save() + ".sync"), before);
  EXPECT_FALSE(fs::exists(save() + ".sync.tmp"));
}

}  // namespace
