# SPDX-License-Identifier: Zlib
# The mutants: for each, the code it breaks (text that must occur exactly
# once in FILE), what it becomes, and the tests (a CTest name regex, kept to
# the tests that catch it, so the run stays short) of which at least one must
# then fail. Tests that play other users need root, as CI runs.
set(mutants)
function(mutant name file tests from to)
  set(mutants ${mutants} ${name} PARENT_SCOPE)
  set(${name}_FILE ${file} PARENT_SCOPE)
  set(${name}_TESTS "${tests}" PARENT_SCOPE)
  set(${name}_FROM "${from}" PARENT_SCOPE)
  set(${name}_TO "${to}" PARENT_SCOPE)
endfunction()

# The in-place write cuts the file to the new value's length.
mutant(in_place_without_cut src/Quelbo.cpp "^StoreObjects\\.InPlaceWritesOnlyARegularFileWithOneLink$"
  [==[if (n == static_cast<ssize_t>(size) && retrying([&] { return ::ftruncate(file.fd, static_cast<off_t>(size)); }) == 0)]==]
  [==[if (n == static_cast<ssize_t>(size))]==])

# A changed save flushes its data before the rename.
mutant(save_without_flush src/Quelbo.cpp "^cost\\.one_write_per_save_one_read_per_load$"
  [==[!write_all(file, text, size) || !flush(file)) {]==]
  [==[!write_all(file, text, size)) {]==])

# The in-place write touches only a file that has no other link.
mutant(in_place_through_a_second_link src/Quelbo.cpp "^StoreObjects\\.InPlaceWritesOnlyARegularFileWithOneLink$"
  [==[  if (!look(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, named) || !named.regular || !named.single_link) return;
  File file;
  file.fd = retrying([&] { return ::open(name, O_WRONLY | OLD_FLAGS); });
  if (!file.open() || !look(file.fd, "", AT_EMPTY_PATH, opened) || !opened.regular || !opened.single_link ||]==]
  [==[  if (!look(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, named) || !named.regular) return;
  File file;
  file.fd = retrying([&] { return ::open(name, O_WRONLY | OLD_FLAGS); });
  if (!file.open() || !look(file.fd, "", AT_EMPTY_PATH, opened) || !opened.regular ||]==])

# A file the caller may not write is left as it is, not replaced.
mutant(unwritable_file_replaced src/Quelbo.cpp "^StoreObjects\\.TheStoreFilesProtectionStands$"
  [==[(holds_exactly(old, text, size) || !read_access(at, old) || !may_write(at, old))]==]
  [==[(holds_exactly(old, text, size) || !read_access(at, old))]==])

# A protected store file (a folder at the name, among others) stops the save
# before anything is made beside it.
mutant(protected_store_file_saved src/Quelbo.cpp "^StoreObjects\\.SavesNeverBlockAndNeverWriteThroughAnObject$"
  [==[  if (old.found == Found::PROTECTED) return;
]==]
  "")

# An unchanged save writes nothing.
mutant(unchanged_save_rewrites src/Quelbo.cpp
  "^(cost\\.one_write_per_save_one_read_per_load|StoreObjects\\.AnUnchangedSaveWritesNothing)$"
  [==[(holds_exactly(old, text, size) ||]==]
  [==[(false ||]==])

# Nothing but a regular file is opened: a load looks first.
mutant(load_opens_before_looking src/Quelbo.cpp "^StoreObjects\\.AFifosBlockedWriterStaysBlocked$"
  [==[    if (type == S_IFREG) {
      file.fd = retrying([&] { return ::open(at, LOAD_FLAGS | O_NOFOLLOW); });]==]
  [==[    if (type != S_IFLNK) {
      file.fd = retrying([&] { return ::open(at, LOAD_FLAGS | O_NOFOLLOW); });]==])

# ... and so does a save.
mutant(save_opens_before_looking src/Quelbo.cpp "^StoreObjects\\.AFifosBlockedWriterStaysBlocked$"
  [==[  if (type == S_IFREG) {
    old.file.fd = retrying([&] { return ::open(name, O_RDONLY | OLD_FLAGS); });]==]
  [==[  if (type != 0 && type != S_IFLNK && type != S_IFDIR) {
    old.file.fd = retrying([&] { return ::open(name, O_RDONLY | OLD_FLAGS); });]==])

# A load reads at most the read bound.
mutant(load_reads_without_bound src/Quelbo.cpp "^Host\\.LoadsReadTheEleventhWord$"
  [==[constexpr long LOAD_LIMIT = 1L << 20;]==]
  [==[constexpr long LOAD_LIMIT = 1L << 30;]==])

# A call a signal interrupted is tried again.
mutant(interrupted_calls_not_retried src/Quelbo.cpp "^SafeSave\\.InterruptedSystemCallsAreRetried$"
  [==[  while (result < 0 && errno == EINTR);]==]
  [==[  while (false);]==])

# A call allocates nothing.
mutant(save_allocates src/Quelbo.cpp "^Cost\\.SaveAndLoadAllocateNothing$"
  [==[  char text[MAX_FILE];
  const std::size_t size = compose_value_file(]==]
  [==[  std::string heap(MAX_FILE, '\0');
  char (&text)[MAX_FILE] = *reinterpret_cast<char (*)[MAX_FILE]>(&heap[0]);
  const std::size_t size = compose_value_file(]==])

# A short key is never read past its terminator.
mutant(short_key_over_read src/Quelbo.cpp "^Nazwa\\.NeverReadsPastTheTerminator$"
  [==[ended ? 0 : static_cast<unsigned char>(key[i])]==]
  [==[static_cast<unsigned char>(key[i])]==])

# A refused name is never opened or written.
mutant(refused_names_saved src/Quelbo.cpp "^Host\\.KeysNameTheirFiles$"
  [==[  nazwa(key, name);
  if (!is_plain_file_name(name)) return;
  char text[MAX_FILE];]==]
  [==[  nazwa(key, name);
  char text[MAX_FILE];]==])

# The in-place write happens only where no one else can swap names.
mutant(in_place_in_an_open_folder src/Quelbo.cpp "^StoreObjects\\.StickyFoldersAndOthersFiles$"
  [==[  if (!folder_closed_to_others()) return;
]==]
  "")

# A replacement keeps the old file's group ...
mutant(replace_drops_the_group src/Quelbo.cpp "^StoreObjects\\.AReplaceKeepsTheGroupAndTheAcl$"
  [==[  if (retrying([&] { return ::fchown(file.fd, static_cast<uid_t>(-1), old.group); }) != 0) narrow_group(old);
]==]
  "")

# ... and its access ACL.
mutant(replace_drops_the_acl src/Quelbo.cpp "^StoreObjects\\.AReplaceKeepsTheGroupAndTheAcl$"
  [==[    const std::size_t size = old.acl_size > 0 ? old.acl_size : minimal_acl(old.mode, old.acl);]==]
  [==[    const std::size_t size = minimal_acl(old.mode, old.buffer);]==])

# A load's link stays on the folder's file system.
mutant(load_follows_links_off_the_file_system src/Quelbo.cpp "^StoreObjects\\.LoadsFollowLinksOnlyWithinTheFoldersFileSystem$"
  [==[how.resolve = RESOLVE_NO_XDEV;]==]
  [==[how.resolve = 0;]==])

# The leading decoys are fixed for all time: files of other builds load.
mutant(decoy_base_moved src/Quelbo.cpp "^Host\\.SavedFilesMatchTheReferenceBytes$"
  [==[constexpr unsigned char DECOY_P = 0x6B;]==]
  [==[constexpr unsigned char DECOY_P = 0x6C;]==])

# A link to a folder at the name stands, as on Windows.
mutant(save_replaces_a_folder_link src/Quelbo.cpp "^StoreObjects\\.SavesNeverBlockAndNeverWriteThroughAnObject$"
  [==[kind.folder = type == S_IFDIR || (kind.link && link_target_type(name) == S_IFDIR);]==]
  [==[kind.folder = type == S_IFDIR;]==])

# A replacement is never, at any instant, more accessible than the old file:
# its temporary file is made for its owner alone ...
mutant(temp_made_with_the_old_mode src/Quelbo.cpp "^StoreObjects\\.AReplaceIsNeverMoreAccessibleThanTheOldFile$"
  [==[(old.mode & S_IRWXU) : 0666]==]
  [==[old.mode : 0666]==])

# ... no ACL of the folder's default ACL stays where the old file had none ...
mutant(default_acl_leaks_in src/Quelbo.cpp "^StoreObjects\\.AReplaceIsNeverMoreAccessibleThanTheOldFile$"
  [==[  if (old.acls) {]==]
  [==[  if (old.acl_size > 0) {]==])

# ... and a group that cannot be carried gets no more than others have.
mutant(foreign_group_keeps_its_bits src/Quelbo.cpp "^StoreObjects\\.AReplaceIsNeverMoreAccessibleThanTheOldFile$"
  [==[  if (retrying([&] { return ::fchown(file.fd, static_cast<uid_t>(-1), old.group); }) != 0) narrow_group(old);]==]
  [==[  (void)retrying([&] { return ::fchown(file.fd, static_cast<uid_t>(-1), old.group); });]==])

# An ACL larger than the fixed buffer is carried, not a reason to save nothing.
mutant(large_acl_stops_the_save src/Quelbo.cpp "^FileSystems\\.LargeAclsAreCarried$"
  [==[  for (int attempt = 0; n < 0 && errno == ERANGE && attempt < 4; ++attempt) {]==]
  [==[  for (int attempt = 0; n < 0 && errno == ERANGE && attempt < 0; ++attempt) {]==])

# The tidy protocol: the temporary file is locked from its making ...
mutant(temp_not_locked src/Quelbo.cpp "^SafeSave\\.(ASaveHoldsItsTemporaryFileUntilTheRename|AKilledSavesTemporaryFileIsFreeToTidy)$"
  [==[      if (retrying([&] { return ::flock(file.fd, LOCK_EX | LOCK_NB); }) == 0 || errno != EWOULDBLOCK)
        return Made::MADE;]==]
  [==[      return Made::MADE;]==])

# ... until after the rename.
mutant(temp_let_go_before_the_rename src/Quelbo.cpp "^SafeSave\\.ASaveHoldsItsTemporaryFileUntilTheRename$"
  [==[  if (retrying([&] { return ::rename(temp, name); }) == 0) return file.close() ? Replaced::DONE : Replaced::FAILED;]==]
  [==[  if (file.close() && retrying([&] { return ::rename(temp, name); }) == 0) return Replaced::DONE;]==])

# A load waits, bounded, for a lease to be broken.
mutant(load_gives_up_at_a_lease src/Quelbo.cpp "^StoreObjects\\.LoadsWaitForALeaseToBeBroken$"
  [==[    if (errno != EWOULDBLOCK || !patience.wait()) return false;]==]
  [==[    return false;]==])

# On a UTF-8-only volume a load looks under the name Windows writes ...
mutant(load_misses_the_windows_name src/Quelbo.cpp "^FileSystems/Utf8OnlyVolume\\.HoldsTheNamesWindowsWrites/"
  [==[    } else if (type == 0 && errno == EILSEQ && at == name) {]==]
  [==[    } else if (false) {]==])

# ... and so does a save.
mutant(save_misses_the_windows_name src/Quelbo.cpp "^FileSystems/Utf8OnlyVolume\\.HoldsTheNamesWindowsWrites/"
  [==[    if (!old.name_refused || at != name) break;]==]
  [==[    break;]==])

# ---- The quelbo tool ----------------------------------------------------------

# Listing a folder never looks into its folders (one may be a mount that
# stopped answering).
mutant(tool_looks_into_folders cli/posix.cpp "^ToolCare\\.NoCommandWaitsForAMountThatStoppedAnswering$"
  [==[    if (entry->d_type != DT_DIR) names.emplace_back(entry->d_name);]==]
  [==[    names.emplace_back(entry->d_name);]==])

# The tool opens a value file by a load's rules: links only within the
# folder's file system.
mutant(tool_follows_any_link cli/library.cpp "^ToolCare\\.NoCommandWaitsForAMountThatStoppedAnswering$"
  [==[  if (!open_for_load(opened.c_str(), file)) {]==]
  [==[  file.fd = ::open(opened.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!file.open()) {]==])

# A value file with bytes after its 21 lines is a value file.
mutant(tool_counts_every_word cli/library.cpp "^ToolCare\\.ExportCarriesEveryValueALoadReads$"
  [==[  return words_of(bytes, VALUE_FILE_WORDS) == words_of(reference, VALUE_FILE_WORDS) ? State::NOT_EXACT]==]
  [==[  return words_of(bytes, 1000) == words_of(reference, 1000) ? State::NOT_EXACT]==])

# import finds every line the library will not save over before its first
# save.
mutant(import_checks_nothing_first cli/write_commands.cpp "^Cli\\.Import(RefusesAnyLineExportDoesNotPrint|FindsEveryLineThatCannotLandBeforeTheFirstSave)$"
  [==[      if (c.kind == SaveCheck::REFUSED)
        fail(1,]==]
  [==[      if (false)
        fail(1,]==])

# A put-back never replaces a value another program saved after the import.
mutant(put_back_over_a_later_save cli/library.cpp "^Cli\\.ImportPutsBackWhatItSavedWhenALineFailsAtRunTime$"
  [==[  Old again;
  if (!still_ours(again)) {
    file.close();
    remove_temp(temp);
    return changed;
  }]==]
  [==[  Old again;
  still_ours(again);]==])

# A failed import puts back what it changed.
mutant(no_put_back cli/write_commands.cpp "^Cli\\.ImportPutsBackWhatItSavedWhenALineFailsAtRunTime$"
  [==[      const std::string why = put_back(plan[j].name, plan[j].previous, plan[j].bytes);]==]
  [==[      const std::string why;]==])

# A save to a file the caller may write but not read is reported as landed.
mutant(write_only_save_not_landed cli/library.cpp "^ToolCare\\.SavesAreReportedAsTheyLanded$"
  [==[    if (after != before && after.size == bytes.size()) return "";]==]
  [==[    (void)after;]==])

# A full disk is named as such.
mutant(full_disk_unnamed cli/posix.cpp "^ToolCare\\.AFullDiskIsNamedOnEveryFileSystem$"
  [==[    case ENOSPC: return "the disk is full";]==]
  [==[]==])

# tidy leaves a temporary file a save holds.
mutant(tidy_ignores_the_lock cli/write_commands.cpp "^ToolCare\\.TidyLeavesATemporaryFileASaveHolds$"
  [==[    if (temporary_in_use(name)) {]==]
  [==[    if (false) {]==])

# ---- Folders shared between machines -------------------------------------------

# On a FUSE file system a load looks again for a name missing while a save
# replaces the file in two steps.
mutant(load_gives_up_on_a_missing_name src/Quelbo.cpp "^Share\\.LoadsFindTheValueWhileASaveReplacesIt$"
  [==[    if (errno == ENOENT && missing_pause <= MISSING_PAUSE_MAX && in_fuse_folder()) {]==]
  [==[    if (false) {]==])

# The permission bits must let the caller write, whatever the mount answers.
mutant(mount_trusted_alone src/Quelbo.cpp "^Share\\.ThePermissionBitsCountWhereTheAccessCheckSaysYes$"
  [==[  if (old.acl_size == 0 && !bits_let_write(old.mode, old.owner, old.group)) {]==]
  [==[  if (false) {]==])

# A refused rename leads to the in-place write only in a sticky folder
# holding another user's file.
mutant(any_refused_rename_in_place src/Quelbo.cpp "^Share\\.ARefusedRenameKeepsTheOldValueAndWritesNothing$"
  [==[  return (error == EACCES || error == EPERM) && sticky_folder_keeps(name) ? Replaced::REFUSED : Replaced::FAILED;]==]
  [==[  return (error == EACCES || error == EPERM) ? Replaced::REFUSED : Replaced::FAILED;]==])

# A save whose temporary file went starts over.
mutant(gone_temporary_file_gives_up src/Quelbo.cpp "^SafeSave\\.ASaveWhoseTemporaryFileWentStartsOver$"
  [==[    if (replaced == Replaced::GONE) continue;]==]
  [==[    if (replaced == Replaced::GONE) return;]==])

# ---- The Windows block, under Wine ---------------------------------------------
# Caught by the Windows tests (mingw-w64 and Wine needed, as CI has them): x64
# alone, since one arch's DLL shows the fault. Where Wine differs from
# Windows, the rules of tests/windows/windows_rules.h stand in.

# File names map byte b to U+00b, never sign-extended.
mutant(windows_names_sign_extended src/Quelbo.cpp "^windows\\.x64\\.cases$"
  [==[    wide.text[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));]==]
  [==[    wide.text[i] = static_cast<wchar_t>(name[i]);]==])

# A load waits, bounded, for another opener that shares no reading.
mutant(windows_load_gives_up_at_a_sharing_violation src/Quelbo.cpp "^windows\\.x64\\.cases$"
  [==[    if (GetLastError() != ERROR_SHARING_VIOLATION || !patience.wait()) return false;]==]
  [==[    return false;]==])

# A read-only store file is left as it is.
mutant(windows_read_only_file_replaced src/Quelbo.cpp "^windows\\.x64\\.cases$"
  [==[  if (info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) {]==]
  [==[  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {]==])

# Where the rename by handle is not offered (Wine, older systems), the
# replace renames by name.
mutant(windows_no_rename_by_name src/Quelbo.cpp "^windows\\.x64\\.cross_platform$"
  [==[        if (!file.close()) return Replaced::FAILED;
        continue;]==]
  [==[        return Replaced::FAILED;]==])

# A refusal that may pass is retried before the in-place write.
mutant(windows_refused_replace_not_retried src/Quelbo.cpp "^windows\\.x64\\.cases$"
  [==[    if (!patience.wait()) return Replaced::REFUSED;]==]
  [==[    return Replaced::REFUSED;]==])

# The in-place write shares no deleting, so the file keeps its one link.
mutant(windows_in_place_shares_delete src/Quelbo.cpp "^windows\\.x64\\.cases$"
  [==[GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING]==]
  [==[GENERIC_READ | GENERIC_WRITE, SHARE_ALL,
                            nullptr, OPEN_EXISTING]==])
