// SPDX-License-Identifier: Zlib
// A host in C#: loads Quelbo by path and calls both functions through
// delegates. Runs on Mono and, unchanged, on .NET on Windows.
// usage: mono csharp_host.exe PATH-TO-LIBRARY
// Saves the four example values in the current folder, loads them back and
// exits 1 if any differs.
using System;
using System.Runtime.InteropServices;
using System.Text;

static class QuelboHost {
  // The trap on 32-bit x86: .NET's default for delegates and DllImport on
  // Windows is stdcall, where the callee removes the arguments. Quelbo's
  // functions are cdecl; without this line each call unbalances the stack.
  // The key is a byte[] with its terminating zero: a C# string would be
  // marshalled as UTF-8 on Mono and as the ANSI code page on .NET Framework,
  // so one key would name different files on different hosts.
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  delegate double SaveFn(double value, byte[] key);
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  delegate double LoadFn(byte[] key);

  [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
  static extern IntPtr LoadLibraryW(string path);
  [DllImport("kernel32", CharSet = CharSet.Ansi)]
  static extern IntPtr GetProcAddress(IntPtr module, string name);
  [DllImport("libdl.so.2")]
  static extern IntPtr dlopen(string path, int flags);
  [DllImport("libdl.so.2")]
  static extern IntPtr dlsym(IntPtr handle, string name);

  static T Function<T>(IntPtr library, string name) where T : class {
    bool windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
    IntPtr p = windows ? GetProcAddress(library, name) : dlsym(library, name);
    if (p == IntPtr.Zero) throw new Exception("the library lacks " + name);
    return Marshal.GetDelegateForFunctionPointer(p, typeof(T)) as T;
  }

  // A key: its bytes and the terminating zero.
  static byte[] Key(params byte[] bytes) {
    byte[] key = new byte[bytes.Length + 1];
    Array.Copy(bytes, key, bytes.Length);
    return key;
  }

  static byte[] Key(string ascii) { return Key(Encoding.ASCII.GetBytes(ascii)); }

  static int Main(string[] args) {
    string path = args.Length > 0 ? args[0] : "./libQuelbo.so";  // "Quelbo.dll" on Windows
    bool windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
    IntPtr library = windows ? LoadLibraryW(path) : dlopen(path, 2 /* RTLD_NOW */);
    if (library == IntPtr.Zero) {
      Console.Error.WriteLine("cannot load " + path);
      return 2;
    }
    SaveFn ZA = Function<SaveFn>(library, "ZA");
    LoadFn OD = Function<LoadFn>(library, "OD");

    var examples = new[] {
      Tuple.Create(Key("hiscore"), 1234.7, 1234.0),
      Tuple.Create(Key("lives"), 3.0, 3.0),
      Tuple.Create(Key(0xE9, 0x74, 0xE9), -42.9, -42.0),  // bytes above 0x7F: "été" in Latin-1
      Tuple.Create(Key("A-_"), 2147483647.0, 2147483647.0),
    };
    bool failed = false;
    foreach (var e in examples) {
      ZA(e.Item2, e.Item1);
      double loaded = OD(e.Item1);
      Console.WriteLine("{0}: saved {1}, loaded {2}", BitConverter.ToString(e.Item1, 0, e.Item1.Length - 1),
                        e.Item2, loaded);
      failed |= loaded != e.Item3;
    }
    double missing = OD(Key("no such key"));
    Console.WriteLine("a missing key loads {0}", missing);
    return failed || missing != 0.0 ? 1 : 0;
  }
}
