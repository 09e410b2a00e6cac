// SPDX-License-Identifier: Zlib
//
// Quelbo as a host uses it: the built library loaded at run time by its file
// name, ZA and OD resolved by name, then the shared behaviour cases.
#include <gtest/gtest.h>

#include <cfenv>

#include <fstream>
#include <iterator>

#include "cases/child_process.h"
#include "cases/dlopen_library.h"

namespace qc = quelbo_cases;

namespace {

const qc::Library& library() { return qc::built_library(); }

const qc::Fail report = [](const std::string& what) { ADD_FAILURE() << what; };

std::string fixture(const char* name) {
  std::string bytes;
  if (!qc::read_file(std::string(QUELBO_FIXTURES) + "/" + name, bytes)) ADD_FAILURE() << "no fixture " << name;
  return bytes;
}

}  // namespace

TEST(Host, ValuesComeBackTruncated) { qc::run_value_cases(library(), report); }
TEST(Host, KeysNameTheirFiles) { qc::run_name_cases(library(), report); }
TEST(Host, LoadsReadTheEleventhWord) { qc::run_file_cases(library(), report); }
TEST(Host, KeysSharingThreeBytesShareAFile) { qc::run_collision_case(library(), report); }
TEST(Host, NullKeysTouchNothing) { qc::run_null_key_case(library(), report); }

TEST(Host, SavedFilesMatchTheReferenceBytes) {
  qc::run_saved_bytes(library(),
                      {{1234.7, fixture("saved-1234.txt")},
                       {0.0, fixture("saved-zero.txt")},
                       {-2147483648.0, fixture("saved-lowest.txt")},
                       {std::numeric_limits<double>::quiet_NaN(), fixture("saved-lowest.txt")}},
                      report);
}

// Every file a save writes has the same decoys: only line 11 differs.
TEST(Host, DecoysDependOnNeitherKeyNorValue) {
  qc::ScratchFolder here;
  const std::string reference = fixture("saved-1234.txt");
  const std::size_t block = qc::decoys_before().size();
  for (const char* key : {"012", "zzz", "A-_"}) {
    for (double value : {0.0, -1.0, 2147483647.0}) {
      library().save(value, key);
      std::string content;
      ASSERT_TRUE(qc::read_file(qc::store_name(key), content));
      EXPECT_EQ(content.substr(0, block), reference.substr(0, block));
      EXPECT_EQ(content.substr(content.size() - block), reference.substr(reference.size() - block));
    }
  }
}

// A host that unmasks floating-point exceptions: a save of NaN, infinities
// or an out-of-range value raises none (SIGFPE would end the child).
TEST(Host, UnmaskedFloatingPointExceptionsAreNeverRaised) {
  qc::ScratchFolder here;
  const double inf = std::numeric_limits<double>::infinity();
  const int status = qc::in_child(20, [inf] {
#ifndef __riscv  // no floating-point traps there: glibc's feenableexcept always fails
    feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
#endif
    int wrong = 0;
    for (const double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::signaling_NaN(), inf,
                           -inf, 3e10, -3e10}) {
      library().save(v, qc::PLAIN_KEY);
      wrong += library().load(qc::PLAIN_KEY) != -2147483648.0;
    }
    library().save(-7.9, qc::PLAIN_KEY);
    wrong += library().load(qc::PLAIN_KEY) != -7.0;
    return wrong;
  });
  EXPECT_EQ(status, 0) << (status < 0 ? "a floating-point exception was raised" : "a value was stored wrongly");
}
