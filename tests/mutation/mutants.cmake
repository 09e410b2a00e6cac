# SPDX-License-Identifier: Zlib
# The mutants: for each, the code it breaks (text that must occur exactly
# once in FILE), what it becomes, and the tests (a CTest name regex) of which
# at least one must then fail.
set(mutants)
function(mutant name file tests from to)
  set(mutants ${mutants} ${name} PARENT_SCOPE)
  set(${name}_FILE ${file} PARENT_SCOPE)
  set(${name}_TESTS "${tests}" PARENT_SCOPE)
  set(${name}_FROM "${from}" PARENT_SCOPE)
  set(${name}_TO "${to}" PARENT_SCOPE)
endfunction()

# A changed save flushes its data before the rename.
mutant(save_without_flush src/Quelbo.cpp "^cost\\.one_write"
  [==[!write_all(file, text, size) || !flush(file)) {]==]
  [==[!write_all(file, text, size)) {]==])

# A refused name is never opened or written.
mutant(refused_names_saved src/Quelbo.cpp "^(Host|StoreName|Nazwa)\\."
  [==[  store_name(key, name);
  if (!is_plain_file_name(name)) return;
  char text[MAX_FILE];]==]
  [==[  store_name(key, name);
  char text[MAX_FILE];]==])

# A protected store file (a folder at the name, among others) stops the save.
mutant(protected_store_file_saved src/Quelbo.cpp "^(Host|SafeSave|StoreObjects)\\."
  [==[  if (old.found == Found::PROTECTED) return;
]==]
  "")

# An unchanged save writes nothing.
mutant(unchanged_save_rewrites src/Quelbo.cpp "^(cost\\.one_write|StoreObjects)"
  [==[(holds_exactly(old, text, size) ||]==]
  [==[(false ||]==])

# A load reads at most the read bound.
mutant(load_reads_without_bound src/Quelbo.cpp "^(Host|SafeSave|StoreObjects)\\."
  [==[constexpr long LOAD_LIMIT = 1L << 20;]==]
  [==[constexpr long LOAD_LIMIT = 1L << 30;]==])

# The leading decoys are fixed for all time: files of other builds load.
mutant(decoy_base_moved src/Quelbo.cpp "^(Host|Constants|ValueFile)\\."
  [==[constexpr unsigned char DECOY_P = 0x6B;]==]
  [==[constexpr unsigned char DECOY_P = 0x6C;]==])
