// The POSIX file layer, through ByteInput::open on real temporary files.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "byte_input/byte_input.hpp"
#include "file_layer/file_layer.hpp"
#include "test_files.hpp"

namespace tarn {
namespace {

using test::Bytes;
using test::TempDir;

/// The descriptors of this process that refer to `path`.
std::vector<int> descriptors_of(const std::filesystem::path& path) {
  // Collects the numeric names of the /proc/self/fd entries whose link target equals `path`
  // exactly, so callers pass a canonical path; a target spelled differently, through a symlink or
  // a relative form, does not match.
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;  // the listing's own descriptor is gone by the time it is looked at
    // The error_code overload reports a failed read_symlink through `error` instead of throwing,
    // so an entry that vanished mid-walk is skipped rather than ending the loop.
    if (std::filesystem::read_symlink(entry.path(), error) == path && !error) {
      // Each entry's file name is the descriptor number in decimal, so stoi recovers it.
      found.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return found;
}

TEST(FileLayer, MissingFileIsNotFound) {
  TempDir dir;
  // Counting descriptors before and after shows that a failed open leaves none behind.
  const auto before = test::open_descriptor_count();
  auto input = ByteInput::open((dir.path() / "missing.wd1").string());
  ASSERT_FALSE(input.has_value());
  EXPECT_TRUE(test::is_os_error(input.error(), ENOENT));
  EXPECT_EQ(input.error().kind(), IoErrorKind::kNotFound);
  // The message is the system text followed by " (os error N)", N being ENOENT's number, 2 on this
  // platform.
  EXPECT_EQ(io_error_message(input.error()), "No such file or directory (os error 2)");
  // A missing file is an ordinary OS error, not the end-of-data condition that reads report.
  EXPECT_FALSE(is_end_of_data(input.error()));
  EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST(FileLayer, MissingDirectoryIsNotFound) {
  TempDir dir;
  // The missing component is a directory in the middle of the path, which also yields ENOENT.
  auto input = ByteInput::open((dir.path() / "no-such-dir" / "file.wd2").string());
  ASSERT_FALSE(input.has_value());
  EXPECT_TRUE(test::is_os_error(input.error(), ENOENT));
}

TEST(FileLayer, PathThroughAFileIsNotADirectory) {
  TempDir dir;
  const std::string file = dir.write("plain", test::bytes({1, 2, 3}));
  // Using a regular file as a directory component yields ENOTDIR, which maps to its own kind.
  auto input = ByteInput::open(file + "/inside");
  ASSERT_FALSE(input.has_value());
  EXPECT_TRUE(test::is_os_error(input.error(), ENOTDIR));
  EXPECT_EQ(input.error().kind(), IoErrorKind::kNotADirectory);
}

TEST(FileLayer, DirectoryIsRefusedAtOpenWithEisdir) {
  TempDir dir;
  const auto before = test::open_descriptor_count();
  auto input = ByteInput::open(dir.path().string());
  ASSERT_FALSE(input.has_value());
  EXPECT_TRUE(test::is_os_error(input.error(), EISDIR));
  EXPECT_EQ(input.error().kind(), IoErrorKind::kIsADirectory);
  // 21 is EISDIR's number here, in the same "text (os error N)" form as the ENOENT case.
  EXPECT_EQ(io_error_message(input.error()), "Is a directory (os error 21)");
  // The descriptor opened before the check is closed again.
  EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST(FileLayer, NulInPathIsRefusedBeforeTheSystemIsTouched) {
  TempDir dir;
  const std::string existing = dir.write("data.wd1", test::bytes({1, 2, 3, 4}));
  const auto before = test::open_descriptor_count();
  // The part before the NUL names an existing file: opening it anyway would succeed.
  std::string path = existing;
  // push_back is used because a NUL cannot be appended through a C string; the std::string keeps
  // its full length with the NUL inside.
  path.push_back('\0');
  path += "tail";
  auto input = ByteInput::open(path);
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error().kind(), IoErrorKind::kInvalidInput);
  // No system code is attached, since the layer makes this error itself.
  EXPECT_FALSE(input.error().os_code().has_value());
  EXPECT_EQ(io_error_message(input.error()), "strings passed to WinAPI cannot contain NULs");
  EXPECT_EQ(test::open_descriptor_count(), before);

  // A path of a single NUL is refused as well, checked on open_read_only directly; the explicit
  // length keeps the NUL that a plain literal would end at.
  auto leading = open_read_only(std::string_view("\0", 1));
  ASSERT_FALSE(leading.has_value());
  EXPECT_EQ(io_error_message(leading.error()), "strings passed to WinAPI cannot contain NULs");
}

TEST(FileLayer, EmptyPathIsNotFound) {
  // Unlike the NUL case, an empty path comes back as ENOENT, the code open(2) gives for an empty
  // name.
  auto input = ByteInput::open("");
  ASSERT_FALSE(input.has_value());
  EXPECT_TRUE(test::is_os_error(input.error(), ENOENT));
}

TEST(FileLayer, FileIsClosedOnRelease) {
  TempDir dir;
  const std::string path = dir.write("data.wd1", test::pattern_bytes(100));
  const auto before = test::open_descriptor_count();
  {
    auto input = ByteInput::open(path);
    ASSERT_TRUE(input.has_value());
    // A live ByteInput holds exactly one descriptor.
    EXPECT_EQ(test::open_descriptor_count(), before + 1);
    ByteInput moved = std::move(*input);  // a move hands the one descriptor on
    EXPECT_EQ(test::open_descriptor_count(), before + 1);
    // Reading through the moved-to object shows the descriptor travelled with the move.
    ASSERT_TRUE(moved.read_u32_le().has_value());
  }
  // Both the moved-from and the moved-to object are destroyed here, and the count returns to its
  // start, so exactly one close happened.
  EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST(FileLayer, BufferAllocationFaultAtOpenClosesTheFile) {
  TempDir dir;
  const std::string path = dir.write("data.wd1", test::pattern_bytes(100));
  const auto before = test::open_descriptor_count();
  {
    // fail_allocation_after(0) makes the first tracked allocation fail, which during open is the
    // 8192-byte read buffer; the descriptor opened before it must still be released.
    test::AllocationTracking tracking;
    testing::fail_allocation_after(0);
    auto fault = test::catch_fault([&] { (void)ByteInput::open(path); });
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->message(), "memory allocation of 8192 bytes failed");
  }
  EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST(FileLayer, MoveAssignmentClosesTheOverwrittenFile) {
  TempDir dir;
  const std::string first = dir.write("a", test::bytes({1, 0, 0, 0}));
  const std::string second = dir.write("b", test::bytes({2, 0, 0, 0}));
  const auto before = test::open_descriptor_count();
  auto a = ByteInput::open(first);
  auto b = ByteInput::open(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(test::open_descriptor_count(), before + 2);
  *a = std::move(*b);
  // Move assignment closed the file `a` held, leaving one descriptor, and the value 2 read next
  // comes from b's file.
  EXPECT_EQ(test::open_descriptor_count(), before + 1);
  auto value = a->read_u32_le();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 2u);
}

TEST(FileLayer, OpensReadOnlyAndCloseOnExec) {
  TempDir dir;
  const std::string path = dir.write("data.wd1", test::pattern_bytes(16));
  // The temporary path may pass through symlinks, while /proc/self/fd links show resolved absolute
  // names, so the comparison needs the canonical form.
  const auto canonical = std::filesystem::canonical(path);
  // No descriptor refers to the file before the open, so the one found afterwards is the layer's.
  ASSERT_TRUE(descriptors_of(canonical).empty());
  auto input = ByteInput::open(path);
  ASSERT_TRUE(input.has_value());
  const auto found = descriptors_of(canonical);
  ASSERT_EQ(found.size(), 1u);
  const int fd = found.front();
  const int flags = ::fcntl(fd, F_GETFL);
  // O_ACCMODE masks the access-mode bits out of the status flags so they can be compared with
  // O_RDONLY.
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  // Close-on-exec is a descriptor flag read with F_GETFD, not one of the status flags.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(FileLayer, VectoredReadFillsBothPartsInOrder) {
  TempDir dir;
  const Bytes contents = test::pattern_bytes(25);
  const std::string path = dir.write("parts", contents);
  auto file = open_read_only(path);
  ASSERT_TRUE(file.has_value());
  // The buffers hold 30 bytes for a 25-byte file, so one read fills all of first and 15 bytes of
  // second.
  Bytes first(10), second(20);
  auto read = (*file)->read_vectored(first, second);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, 25u);
  EXPECT_EQ(first, Bytes(contents.begin(), contents.begin() + 10));
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 15), Bytes(contents.begin() + 10, contents.end()));
  EXPECT_EQ((*file)->read_vectored(first, second).value(), 0u);  // end of data

  // Bytes appended later are read through the same descriptor, filling the first buffer again from
  // its start.
  dir.append("parts", test::bytes({1, 2, 3}));
  EXPECT_EQ((*file)->read_vectored(first, second).value(), 3u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 3), test::bytes({1, 2, 3}));
}

TEST(FileLayer, FileStaysReadableAfterItsNameIsRemoved) {
  TempDir dir;
  const std::string path = dir.write("doomed", test::bytes({7, 0, 0, 0}));
  auto input = ByteInput::open(path);
  ASSERT_TRUE(input.has_value());
  // Removing the name leaves the open descriptor valid, so the bytes stay readable until it is
  // closed.
  std::filesystem::remove(path);
  EXPECT_EQ(input->read_u32_le().value(), 7u);
}

TEST(FileLayer, RelativePathResolvesAgainstCurrentDirectory) {
  TempDir dir;
  dir.write("relative.wd1", test::bytes({5, 0, 0, 0}));
  // The working directory is restored right after the open, before any assertion can end the test
  // with it still changed.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto input = ByteInput::open("relative.wd1");
  std::filesystem::current_path(saved);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->read_u32_le().value(), 5u);
}

TEST(FileLayer, UnreadableFileIsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir dir;
  const std::string path = dir.write("secret", test::bytes({1}));
  // With every permission bit cleared, an unprivileged open fails with EACCES.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  auto input = ByteInput::open(path);
  ASSERT_FALSE(input.has_value());
  EXPECT_TRUE(test::is_os_error(input.error(), EACCES));
  EXPECT_EQ(input.error().kind(), IoErrorKind::kPermissionDenied);
}

}  // namespace
}  // namespace tarn
