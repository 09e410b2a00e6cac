-- SPDX-License-Identifier: Zlib
-- A host in LuaJIT: loads Quelbo with the FFI and calls both functions.
-- usage: luajit luajit_host.lua PATH-TO-LIBRARY
-- Saves the four example values in the current folder, loads them back and
-- exits 1 if any differs.
local ffi = require("ffi")

-- Both results are doubles. On 32-bit x86 a result declared as void would
-- be left on the x87 stack by every call; declare it even if you ignore it.
ffi.cdef[[
double ZA(double value, const char *key);
double OD(const char *key);
]]

-- A path with a slash loads that file; a bare name searches the system's
-- library path instead ("Quelbo.dll" beside the program on Windows).
local quelbo = ffi.load(arg[1] or "./libQuelbo.so")

-- Lua strings are byte strings, passed with their terminating zero. The trap:
-- a key built in a cdata buffer (ffi.new("char[3]", "abc")) has no room for
-- the zero, and the library would read past it. Pass Lua strings.
local examples = {
  { "hiscore", 1234.7, 1234 },
  { "lives", 3, 3 },
  { "\233t\233", -42.9, -42 },  -- bytes above 0x7F: "été" in Latin-1
  { "A-_", 2147483647, 2147483647 },
}

local failed = false
for _, e in ipairs(examples) do
  local key, value, expected = e[1], e[2], e[3]
  quelbo.ZA(value, key)
  local loaded = quelbo.OD(key)
  local hex = key:gsub(".", function(c) return string.format("%02x", c:byte()) end)
  print(string.format("%s: saved %s, loaded %s", hex, value, loaded))
  if loaded ~= expected then failed = true end
end
local missing = quelbo.OD("no such key")
print("a missing key loads " .. missing)
os.exit((failed or missing ~= 0) and 1 or 0)
