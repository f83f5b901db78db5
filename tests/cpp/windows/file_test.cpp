// The Windows file layer, through ByteInput::open on real temporary files.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "byte_input/byte_input.hpp"
#include "file_layer/file_layer.hpp"
#include "test_files.hpp"

namespace tarn {
namespace {

using test::Bytes;
using test::TempDir;

/// A handle on `path` that lets nobody else in (share mode 0), or INVALID_HANDLE_VALUE.
HANDLE open_exclusively(const std::filesystem::path& path) {
  // Share mode 0 makes this open fail while any other handle on the file exists, and while it is
  // held every other open of the file fails; on failure it returns INVALID_HANDLE_VALUE rather
  // than throwing.
  return ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One path that opening must refuse: make_path builds it inside the test's temporary folder, code
// is the Windows system code expected in the error, and kind is the IoErrorKind that code must map
// to.
struct RefusedRow {
  const char* name;
  std::string (*make_path)(const TempDir&);
  int code;
  IoErrorKind kind;
};

void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.name; }

class RefusedOpen : public ::testing::TestWithParam<RefusedRow> {};

// Beyond the code and kind, the refusal must not look like end of data, so callers never mistake
// it for an empty file.
TEST_P(RefusedOpen, FailsWithTheSystemsCode) {
  TempDir dir;
  auto input = ByteInput::open(GetParam().make_path(dir));
  ASSERT_FALSE(input.has_value());
  EXPECT_TRUE(test::is_os_error(input.error(), GetParam().code));
  EXPECT_EQ(input.error().kind(), GetParam().kind);
  EXPECT_FALSE(is_end_of_data(input.error()));
}

// Each row's name is also its test name, so a failing case reads as
// "Codes/RefusedOpen.FailsWithTheSystemsCode/Directory".
INSTANTIATE_TEST_SUITE_P(
    Codes, RefusedOpen,
    ::testing::Values(
        RefusedRow{"MissingFile", [](const TempDir& dir) { return (dir.path() / "missing.wd1").string(); }, 2,
                   IoErrorKind::kNotFound},
        RefusedRow{"MissingFolder", [](const TempDir& dir) { return (dir.path() / "no-such" / "x.wd1").string(); },
                   3, IoErrorKind::kNotFound},
        // The system's own refusal of a directory, not a check of ours.
        RefusedRow{"Directory", [](const TempDir& dir) { return dir.path().string(); }, 5,
                   IoErrorKind::kPermissionDenied},
        RefusedRow{"InvalidName", [](const TempDir& dir) { return (dir.path() / "what?*.wd1").string(); }, 123,
                   IoErrorKind::kInvalidFilename}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsFile, FileHeldWithoutSharingIsASharingViolation) {
  TempDir dir;
  const std::string path = dir.write("held.wd1", test::bytes({1, 0, 0, 0}));
  HANDLE held = open_exclusively(path);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The held handle is closed before any assertion so that an early ASSERT return does not leave
  // the file locked for the rest of the run.
  auto input = ByteInput::open(path);
  ::CloseHandle(held);
  ASSERT_FALSE(input.has_value());
  EXPECT_TRUE(test::is_os_error(input.error(), 32));
  // Opening succeeds once the held handle is gone, so the refusal came from the sharing conflict
  // and not from the file itself.
  EXPECT_TRUE(ByteInput::open(path).has_value());
}

// An exclusive open fails while the input is alive and succeeds after its scope ends, which shows
// that destroying the input releases its handle.
TEST(WindowsFile, HandleIsClosedOnRelease) {
  TempDir dir;
  const std::string path = dir.write("data.wd1", test::pattern_bytes(16));
  {
    auto input = ByteInput::open(path);
    ASSERT_TRUE(input.has_value());
    // Ours is open, so nobody can have the file to themselves.
    EXPECT_EQ(open_exclusively(path), INVALID_HANDLE_VALUE);
  }
  HANDLE alone = open_exclusively(path);
  EXPECT_NE(alone, INVALID_HANDLE_VALUE);
  ::CloseHandle(alone);
}

TEST(WindowsFile, PathBeyondTheClassicLimitOpens) {
  TempDir dir;
  // Folders of 100 characters until the file's path is well past 260 characters.
  std::filesystem::path folder = dir.path();
  while (folder.native().size() < 400) {
    folder /= std::string(100, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(L"\\\\?\\" + folder.native()));
  }
  const std::filesystem::path file = folder / "long.wd1";
  HANDLE out = ::CreateFileW((L"\\\\?\\" + file.native()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  const char contents[] = {9, 0, 0, 0};
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(out, contents, 4, &written, nullptr));
  ::CloseHandle(out);

  // As given, with forward slashes, and relative to the current directory.
  std::string forward = file.string();
  // Every backslash becomes '/', so open must accept either separator on long paths.
  for (char& c : forward) c = c == '\\' ? '/' : c;
  for (const std::string& path : {file.string(), forward}) {
    // Checked so that the test really exercises a path past the classic 260-character limit.
    ASSERT_GT(path.size(), 300u);
    auto input = ByteInput::open(path);
    ASSERT_TRUE(input.has_value()) << io_error_message(input.error());
    EXPECT_EQ(input->read_u32_le().value(), 9u);
  }
  {
    // The current directory is restored before any assertion, so a failure cannot leave later
    // tests running in the temporary folder.
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto relative = ByteInput::open(std::filesystem::relative(file, dir.path()).string());
    std::filesystem::current_path(saved);
    ASSERT_TRUE(relative.has_value()) << io_error_message(relative.error());
    EXPECT_EQ(relative->read_u32_le().value(), 9u);
  }

  auto missing = ByteInput::open((folder / "missing.wd1").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(test::is_os_error(missing.error(), 2));
  // Beyond the classic limit std::filesystem cannot clear up (the files are closed by now, so the
  // folders are empty once the file is gone); the system's calls take the long form.
  ASSERT_TRUE(::DeleteFileW((L"\\\\?\\" + file.native()).c_str()));
  // Folders are removed deepest first, because RemoveDirectoryW removes only empty directories.
  for (; folder != dir.path(); folder = folder.parent_path()) {
    ASSERT_TRUE(::RemoveDirectoryW((L"\\\\?\\" + folder.native()).c_str()));
  }
}

TEST(WindowsFile, NonAsciiNameOpens) {
  TempDir dir;
  // The name mixes a Latin-1 letter, a BMP symbol and a character outside the BMP, which needs a
  // surrogate pair in UTF-16.
  const std::filesystem::path file = dir.path() / std::filesystem::path(u8"Mess\u00FCng \u20AC \U0001D11E.wd1");
  {
    HANDLE out = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    const char contents[] = {3, 0, 0, 0};
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(out, contents, 4, &written, nullptr));
    ::CloseHandle(out);
  }
  const std::u8string utf8 = file.u8string();
  // The UTF-8 bytes go to open as a plain std::string, so open must decode UTF-8 itself rather
  // than use the ANSI code page.
  auto input = ByteInput::open(std::string(utf8.begin(), utf8.end()));
  ASSERT_TRUE(input.has_value()) << io_error_message(input.error());
  EXPECT_EQ(input->read_u32_le().value(), 3u);
}

TEST(WindowsFile, FileRenamedAndDeletedWhileOpenStaysReadable) {
  TempDir dir;
  Bytes contents = test::pattern_bytes(10000);
  const std::string path = dir.write("doomed", contents);
  auto input = ByteInput::open(path);
  ASSERT_TRUE(input.has_value());
  Bytes head(100);
  ASSERT_TRUE(input->read_exact(head).has_value());
  const auto renamed = dir.path() / "renamed";
  // The rename and delete must both succeed while the input still holds the file open.
  ASSERT_TRUE(::MoveFileW(std::filesystem::path(path).c_str(), renamed.c_str()));
  ASSERT_TRUE(::DeleteFileW(renamed.c_str()));
  Bytes rest(9900);
  ASSERT_TRUE(input->read_exact(rest).has_value());
  // The 100 bytes read before and the 9900 after must together equal all 10000 original bytes, in
  // order.
  EXPECT_EQ(test::concat({head, rest}), contents);
}

TEST(WindowsFile, NulInPathIsRefusedBeforeTheSystemIsTouched) {
  TempDir dir;
  std::string path = dir.write("data.wd1", test::bytes({1, 2, 3, 4}));
  path.push_back('\0');
  auto input = ByteInput::open(path);
  ASSERT_FALSE(input.has_value());
  // The error carries no system code, so the path was refused before any system call was made.
  EXPECT_FALSE(input.error().os_code().has_value());
  EXPECT_EQ(io_error_message(input.error()), "strings passed to WinAPI cannot contain NULs");
}

}  // namespace
}  // namespace tarn
