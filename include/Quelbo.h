/* SPDX-License-Identifier: Zlib
 *
 * Quelbo: keep whole numbers on disk under short text keys.
 *
 * This header is the contract: everything a host can rely on is written
 * above the two functions. Both take and return plain doubles and
 * NUL-terminated byte strings, use the platform's default C calling
 * convention (cdecl on 32-bit x86), keep no state between calls, and never
 * report an error. No C++ exception leaves either function, and no call
 * allocates on the heap, but a save of a file whose ACL has more than 64
 * entries.
 *
 * Keys and files
 *   Only the first three bytes of a key count: "keyA" and "keyB" share one
 *   value, and the later save wins. The value lives in a file in the host
 *   process's current working directory, named by those three bytes each
 *   raised by 0x40 (on Windows, each name byte b is the character U+00b,
 *   whatever the code page). A key shorter than three bytes is never read
 *   past its terminating zero. Keys of ASCII letters, digits, '_' and '-'
 *   always work, on every platform. A key whose name would hold a byte that
 *   Windows refuses in file names (0x01 to 0x1F, " * / : < > ? \ |), end in
 *   a dot or a space, be "." or "..", or be CON, PRN, AUX or NUL in any case,
 *   is refused on every platform: its save writes nothing, its load gives 0.0.
 *   A name byte that comes out as zero (a key byte 0xC0) ends the name there,
 *   and a name that comes out empty is refused too. Every build writes a
 *   value as the same 21 lines (at most 93 bytes; line ends CR LF on Windows)
 *   and reads every other build's files, Linux and Windows alike; README.md
 *   shows the file. Where the file system keeps names as Unicode and refuses a name's bytes
 *   from 0x80 on, however it says so (USB sticks through the kernel's vfat
 *   and exFAT drivers, SMB shares, NTFS, exfat-fuse, ntfs-3g, fusefat: at the
 *   look, the create or the rename), saves and loads use the name Windows
 *   writes there: each name byte b as the character U+00b, stored in UTF-8.
 *   One such volume then holds the same files for every platform, and a file
 *   in either form loads. fusefat alone refuses every name byte from 0x80
 *   on, in UTF-8 too: there only keys whose names are ASCII (digits, and
 *   the bytes 0x20 to 0x3F but for those refused) can be saved, and a
 *   letter key's save writes nothing. Such volumes also fold case, so keys whose names
 *   differ only in case share one file there: the digit keys "0" to "9"
 *   with the keys of bytes 0x10 to 0x19 (names "p" to "y" and "P" to "Y"),
 *   and keys whose names are the capital and small forms of one Latin-1
 *   letter. `quelbo where` names the keys that share a key's file there.
 *
 * Threads and processes
 *   Calls from any number of threads and processes need no locking: a load
 *   running during a save sees the old value or the new one, never a mix,
 *   and of two saves at once each wins or loses as a whole, except where the
 *   save had to write in place (see ZA): a load running meanwhile may then
 *   see a mix of old and new digits.
 *
 * Floating point
 *   The host's floating-point state (rounding, precision, unmasked
 *   exceptions, the x87 stack) changes nothing, and no floating-point
 *   exception is raised. On 32-bit x86 declare both results as double even
 *   when you ignore ZA's: a double result comes back on the x87 stack, and a
 *   caller that does not pop it breaks its own arithmetic.
 */
#ifndef QUELBO_H
#define QUELBO_H

/* The release this header belongs to; the build takes its version from here. */
#define QUELBO_VERSION_MAJOR 1
#define QUELBO_VERSION_MINOR 1
#define QUELBO_VERSION_PATCH 0
#define QUELBO_VERSION "1.1.0"

#if defined(_WIN32)
#if defined(QUELBO_BUILDING)
#define QUELBO_API __declspec(dllexport)
#else
#define QUELBO_API __declspec(dllimport)
#endif
#elif defined(QUELBO_BUILDING)
#define QUELBO_API __attribute__((visibility("default")))
#else
#define QUELBO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Save: truncates value toward zero to a 32-bit integer (7.9 gives 7, -7.9
 * gives -7; NaN, infinities and everything whose truncation lies outside
 * -2147483648..2147483647 give -2147483648) and stores it under key.
 *
 * Always returns 0.0, whether or not the value could be stored. A null key
 * does nothing. The previous value survives any failed or interrupted save,
 * and a failed one (a full disk, a file-size limit) leaves no temporary file.
 * A save that changes the value flushes the new file's data to the device
 * before its rename, but not the folder after it: after a power cut the file
 * holds a complete value once saved under its key (never an empty,
 * zero-filled or partial file, never another key's value), though not always
 * the newest (the file system commits the rename on its own schedule; ext4
 * within 5 seconds by default; the newest value then usually sits in a
 * leftover temporary file). A killed save or a power cut may leave the
 * save's temporary file, which no load reads.
 * A file the caller may not write (permissions, a read-only file system or
 * attribute) is left unchanged; on POSIX a file with no ACL whose permission
 * bits do not let the caller write it counts as such even where the mount
 * says otherwise (a FUSE mount may not check), root excepted. A save that would write the bytes already
 * there writes nothing (on POSIX it does not even open the file for writing,
 * so a file watcher sees no write), and the file's modification time stays as it was,
 * also while another program holds a lease on it (waited for, about a second
 * at most); a file the caller may write but not read cannot be compared, so
 * every save rewrites it. Whether the caller may write is the system's own
 * check, with the permission bits read against all of the caller's groups. A save writes a new file and renames it over
 * the old one; the replacement keeps the old file's permission bits, its group where the caller belongs to that group
 * (where it does not, the caller's group gets no more than others have), and its access ACL, of any size the file
 * system takes (POSIX; never a set-user-ID or set-group-ID bit, and where the
 * old file's ACL cannot be read whole the save writes nothing), or its
 * hidden, system, archive and not-indexed attributes (Windows, where its
 * security is what the folder gives new files: permissions given to that one
 * file alone are not carried); its owner is the caller, and a new file gets
 * the process's defaults. Where the file system refuses or ignores one of those steps (a
 * chmod, chown or ACL refused, or answered 0 and not done, as FAT, exFAT,
 * SMB and some FUSE folders do), the new file is looked at as it then
 * stands: the save lands if it gives no one more access than the old file
 * did, and writes nothing only where it would give more; it is not left
 * narrower by the save's own doing. Neither it nor the temporary file it was
 * written as is, at any instant, open to anyone the old file was not: the temporary file is made
 * for its owner alone and given the old file's access before any data goes
 * in, and no ACL that the folder's default ACL gives new files stays where
 * the old file had none. The temporary file (".quelbo-", 16 hex digits
 * from the system's random source, ".tmp") is created exclusively, never
 * through a link, so saves of other processes, containers or machines never
 * clash (on a clash it takes another name), and a save never writes or
 * removes one it did not create. It is held from its creation until after the rename (POSIX: an
 * exclusive flock; Windows: its open handle, which shares no writing, until
 * the rename by handle, or where the system lacks that until the flush), so
 * `quelbo tidy`, which removes only one older than a minute that no one
 * holds, never removes a save's file however long its flush takes; a killed
 * save holds nothing. A lock does not reach other machines sharing the
 * folder: a save whose temporary file is gone at the rename (another
 * machine's tidy) starts over with a new one; one that is still there when
 * the rename fails is removed, never left. A save holds its folder from
 * start to end, so a host thread that changes the working folder meanwhile
 * cannot split it between two folders.
 *
 * Written in place instead, not atomically, only when the replace cannot be
 * had: the folder refuses the caller new files (by the system's check or by
 * its permission bits), or refuses the rename (a sticky folder holding
 * another user's file, or an append-only folder, where a temporary file
 * could never be removed: there a new key's save writes nothing), or on
 * Windows another opener keeps refusing it for about a second. Any other refusal (a network share's full disk or
 * missing rename, which reach the client as EPERM) keeps the old value and writes nothing. Then only a regular file
 * with no other link is written, and on POSIX only in a folder where no other user than root can rename or remove names
 * (one owned by the caller or by root, that others may not write or that is sticky); anywhere else nothing is written.
 * The file written in place keeps its owner, group and ACL and is flushed
 * after the write and the cut to length; a failure, kill or power cut before
 * that may leave a damaged value line, or the new text followed by the old
 * file's tail.
 * What lies at the name is looked at first, and only a regular file is opened. A folder at the name, or a link to a
 * folder on the folder's own file system (on Windows any folder link or junction), stays: the save writes nothing. Any
 * other link, and a FIFO, socket or device, is replaced by the value file, never written through or opened. A
 * file-size limit (RLIMIT_FSIZE) whose SIGXFSZ the host leaves at its default action ends the host when the save's
 * write goes past it; the previous value stays. Export ordinal 1. */
QUELBO_API double ZA(double value, const char *key);

/* Load: returns the integer saved under key, exactly, as a double; 0.0 when
 * there is none, so a missing value and a stored 0 look alike. A null key
 * gives 0.0. Only a regular file is opened and read, at most its first 1 MiB:
 * anything else at the name (a FIFO, a device, a folder) gives 0.0 at once,
 * unopened. On POSIX a link to a regular file counts, but where the system
 * can hold a link to the folder's file system (Linux 5.6 and later) a link
 * leading off it gives 0.0; on Windows a link or junction gives 0.0 (a file
 * a filter serves through a reparse point, as a cloud placeholder or a
 * deduplicated file, is read as a file). A load
 * waits for another program only as a save does, about a second at most:
 * while a lease on the file (Linux; what file servers take for oplocks and
 * delegations) is being broken, while a network client finds the file it
 * looked at replaced (ESTALE, NFS), or on Windows while another opener
 * shares no reading (a sharing violation); then it reads the value. A stored value
 * still gives 0.0 when such a hold lasts longer than that, when the caller
 * may not read the file, and on an I/O error. On a FUSE file system (a
 * network share through sshfs, say), which replaces a file a process there
 * holds open in two steps, a load that finds no file looks again for 127 ms
 * at most where a save may be under way (it had just seen the file, or the
 * key's own temporary file, which a save takes first, is in the folder), so
 * a value being replaced is never missed; a truly missing key costs one
 * look more there. What can still stall a load is
 * a file system that stops answering (a network or FUSE mount) holding the
 * current folder or the file itself, which stalls every program that touches
 * it, and, where the system cannot hold links to the folder's file system
 * (older kernels, sandboxes that forbid openat2), a link leading onto one. A
 * load never creates, changes or removes a file. Export ordinal 2. */
QUELBO_API double OD(const char *key);

/* The same two functions as a host that loads the library at run time
 * looks them up by name (dlsym, GetProcAddress). */
typedef double (*QuelboSaveFn)(double value, const char *key);
typedef double (*QuelboLoadFn)(const char *key);

#ifdef __cplusplus
}
#endif

#endif /* QUELBO_H */
