-- Wireshark dissector for the frames of the emulated LAN board's network: one UDP datagram
-- carries one frame, a header that starts with the magic "LANB" and a version byte, then the
-- message data. From version 4 the frame is sealed under the network's shared key: the header
-- travels in the clear, the data encrypted (XChaCha20-Poly1305, the header its associated
-- data) between a nonce and a tag. Given the key file (Preferences > Protocols > LANBOARD, or
-- -o lanboard.key_file:FILE), the dissector checks the tag and shows the data; without it, the
-- header alone. Versions 2 and 3 carried the data in the clear with a code after it. Frames of
-- versions 1 to 3 are still decoded, and marked: the boards of today drop them.
-- Registered as a heuristic dissector on UDP, so it finds the frames on any port,
-- in the board's own captures and in captures taken on a real interface; "Decode As..." offers
-- it too, for a datagram the heuristic does not claim.
--
-- Load it for one run:   tshark -X lua_script:tools/lanboard.lua -r capture.pcap
--                        wireshark -X lua_script:tools/lanboard.lua capture.pcap
-- or for good: copy it into Wireshark's personal Lua plugins folder (~/.local/lib/wireshark/plugins).
-- Where another dissector owns a station's port number, tell UDP to try the heuristic
-- dissectors first: -o udp.try_heuristic_first:TRUE (Preferences > Protocols > UDP).

local lanboard = Proto("lanboard", "LAN board frame")
lanboard.prefs.key_file = Pref.string("Key file", "",
  "The network's key file (32 bytes): sealed frames are opened with it and show their data")

local MAGIC = "LANB"
local PREFIX_SIZE = 5 -- magic and version: the same in every version
local STATIONS = 64
local MAX_DATA = 3840 -- the board's data area, 0x100-0xFFF
local CURRENT_VERSION = 4 -- the one version the boards take

local KINDS = {
  [1] = "data",
  [2] = "verdict accepted",
  [3] = "verdict not listening",
  [4] = "echo request",
  [5] = "echo reply",
  [6] = "verdict seen",
  [7] = "verdict other boot",
}
local KIND_DATA = 1
-- The answers to a data frame, and what they tell the sender.
local VERDICTS = {
  [2] = "accepted",
  [3] = "not listening",
  [7] = "not taken as new (another boot of the destination, or an unknown boot of the " ..
        "sender without a ticket): sent again with the boot and ticket this answer gives",
}

local f = {
  magic = ProtoField.string("lanboard.magic", "Magic"),
  version = ProtoField.uint8("lanboard.version", "Version", base.DEC),
  kind = ProtoField.uint8("lanboard.kind", "Kind", base.DEC, KINDS),
  verdict = ProtoField.string("lanboard.verdict", "Verdict"),
  source = ProtoField.uint8("lanboard.source", "Source station", base.DEC),
  destination = ProtoField.uint8("lanboard.destination", "Destination station", base.DEC),
  socket = ProtoField.uint8("lanboard.socket", "Socket", base.HEX),
  reserved = ProtoField.uint8("lanboard.reserved", "Reserved", base.HEX),
  length = ProtoField.uint16("lanboard.length", "Data length", base.DEC),
  epoch = ProtoField.uint64("lanboard.epoch", "Boot epoch", base.DEC),
  sequence = ProtoField.uint32("lanboard.sequence", "Sequence number", base.DEC),
  peer_epoch = ProtoField.uint64("lanboard.peer_epoch", "Peer epoch", base.DEC),
  boot = ProtoField.uint64("lanboard.boot", "Boot", base.HEX),
  peer_boot = ProtoField.uint64("lanboard.peer_boot", "Peer boot", base.HEX),
  ticket = ProtoField.uint64("lanboard.ticket", "Ticket", base.DEC),
  time = ProtoField.uint32("lanboard.time", "Time (microseconds)", base.DEC),
  echoed = ProtoField.uint32("lanboard.echoed", "Echoed time (microseconds)", base.DEC),
  held = ProtoField.uint32("lanboard.held", "Held (microseconds)", base.DEC),
  pause = ProtoField.uint32("lanboard.pause", "Driver's pause (milliseconds)", base.DEC),
  nonce = ProtoField.bytes("lanboard.nonce", "Nonce"),
  sealed = ProtoField.bytes("lanboard.sealed", "Data, sealed"),
  tag = ProtoField.bytes("lanboard.tag", "Authentication code"),
  data = ProtoField.bytes("lanboard.data", "Data"),
  text = ProtoField.string("lanboard.text", "Text"),
}

-- The header of each version after the common magic and version: its fields in order with
-- their sizes, and the fields that follow the data. A new version is one more entry, with its
-- new fields added to `f` above. The boot epoch of version 2 was the sender's boot time in
-- microseconds. The boot of version 3 is a random number: in a request the sender's, in an
-- answer the request's. The peer boot is, in a data frame, the destination's boot as the
-- sender last heard it (0: not yet), in an answer the answering station's own. The ticket is,
-- in a data frame, the one the destination gave the sender's boot; in an echo reply or a
-- "verdict other boot" one the answering station gives the request's boot; in a "verdict
-- accepted" or "not listening" the sequence number of a message of the answering station's
-- own boot whose accepted verdict it confirms (0: none). Version 4 adds the times: the time is
-- the sender's clock when the frame went, in microseconds modulo 2^32; the echoed time is that
-- of the frame the sender last took from the destination (0: none), and held the microseconds
-- from that frame's arrival to this one's going; the pause, in a data frame, is the longest in
-- milliseconds its sender's driver may wait before it sends the message again. Version 4 also
-- seals the data: a nonce between header and data, the data encrypted, a 16-byte tag.
local LAYOUTS = {
  [1] = {
    header = {
      { "kind", 1 }, { "source", 1 }, { "destination", 1 }, { "socket", 1 },
      { "reserved", 1 }, { "length", 2 }, { "epoch", 4 }, { "sequence", 4 },
    },
    trailer = {},
  },
  [2] = {
    header = {
      { "kind", 1 }, { "source", 1 }, { "destination", 1 }, { "socket", 1 },
      { "reserved", 1 }, { "length", 2 }, { "epoch", 8 }, { "sequence", 4 },
      { "peer_epoch", 8 },
    },
    trailer = { { "tag", 32 } },
  },
  [3] = {
    header = {
      { "kind", 1 }, { "source", 1 }, { "destination", 1 }, { "socket", 1 },
      { "reserved", 1 }, { "length", 2 }, { "boot", 8 }, { "sequence", 4 },
      { "peer_boot", 8 }, { "ticket", 8 },
    },
    trailer = { { "tag", 32 } },
  },
  [4] = {
    header = {
      { "kind", 1 }, { "source", 1 }, { "destination", 1 }, { "socket", 1 },
      { "reserved", 1 }, { "length", 2 }, { "boot", 8 }, { "sequence", 4 },
      { "peer_boot", 8 }, { "ticket", 8 }, { "time", 4 }, { "echoed", 4 }, { "held", 4 },
      { "pause", 4 },
    },
    before_data = { { "nonce", 24 } },
    trailer = { { "tag", 16 } },
    sealed = true,
  },
}

local function size_of(fields)
  local size = 0
  for _, field in ipairs(fields) do size = size + field[2] end
  return size
end

local function malformed(abbreviation, text)
  return ProtoExpert.new("lanboard." .. abbreviation, text, expert.group.MALFORMED,
                         expert.severity.ERROR)
end

local e = {
  bad_magic = malformed("bad_magic", "Not a LAN board frame: the magic is not \"LANB\""),
  unknown_version = malformed("unknown_version", "Unknown frame version"),
  short_header = malformed("short_header", "Datagram shorter than the frame header"),
  length_mismatch = malformed("length_mismatch", "Length field disagrees with the datagram"),
  too_long = malformed("too_long", "More data than the board's data area holds"),
  unknown_kind = malformed("unknown_kind", "Unknown frame kind"),
  bad_station = malformed("bad_station", "Station number out of range 0-63"),
  reserved_set = malformed("reserved_set", "Reserved byte is not 0"),
  data_not_allowed = malformed("data_not_allowed", "Only a data frame carries data"),
  other_version = ProtoExpert.new("lanboard.other_version",
                                  "Frame of another version: the boards drop it",
                                  expert.group.PROTOCOL, expert.severity.WARN),
  not_opened = ProtoExpert.new("lanboard.not_opened",
                               "Does not open under the key file: another key, or changed",
                               expert.group.DECRYPTION, expert.severity.WARN),
  no_key = ProtoExpert.new("lanboard.no_key",
                           "The key file cannot be read: it must hold the network's 32 bytes",
                           expert.group.DECRYPTION, expert.severity.WARN),
}

-- ---- the seal: XChaCha20-Poly1305 (IETF), as libsodium makes it -----------------------------
-- Numbers are Lua's; bit32 takes them modulo 2^32.
local band, bxor, rshift, lrotate = bit32.band, bit32.bxor, bit32.rshift, bit32.lrotate
local floor = math.floor

local function word_at(bytes, at) -- the little-endian 32-bit word at 1-based `at`
  local a, b, c, d = bytes:byte(at, at + 3)
  return a + b * 0x100 + c * 0x10000 + d * 0x1000000
end

local function word_bytes(word)
  return string.char(band(word, 0xFF), band(rshift(word, 8), 0xFF), band(rshift(word, 16), 0xFF),
                     rshift(word, 24))
end

local SIGMA = { 0x61707865, 0x3320646E, 0x79622D32, 0x6B206574 }

local function quarter(x, a, b, c, d)
  x[a] = band(x[a] + x[b], 0xFFFFFFFF); x[d] = lrotate(bxor(x[d], x[a]), 16)
  x[c] = band(x[c] + x[d], 0xFFFFFFFF); x[b] = lrotate(bxor(x[b], x[c]), 12)
  x[a] = band(x[a] + x[b], 0xFFFFFFFF); x[d] = lrotate(bxor(x[d], x[a]), 8)
  x[c] = band(x[c] + x[d], 0xFFFFFFFF); x[b] = lrotate(bxor(x[b], x[c]), 7)
end

-- The state of the constants, the key (32 bytes) and four more words, after its 20 rounds.
local function chacha_rounds(key, words)
  local state = { SIGMA[1], SIGMA[2], SIGMA[3], SIGMA[4] }
  for i = 0, 7 do state[5 + i] = word_at(key, 1 + 4 * i) end
  for i = 1, 4 do state[12 + i] = words[i] end
  local x = {}
  for i = 1, 16 do x[i] = state[i] end
  for _ = 1, 10 do
    quarter(x, 1, 5, 9, 13); quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15)
    quarter(x, 4, 8, 12, 16); quarter(x, 1, 6, 11, 16); quarter(x, 2, 7, 12, 13)
    quarter(x, 3, 8, 9, 14); quarter(x, 4, 5, 10, 15)
  end
  return x, state
end

-- The key stream block `counter` of ChaCha20 (IETF: a 12-byte nonce).
local function chacha_block(key, counter, nonce)
  local x, state = chacha_rounds(key, { counter, word_at(nonce, 1), word_at(nonce, 5),
                                        word_at(nonce, 9) })
  local out = {}
  for i = 1, 16 do out[i] = word_bytes(band(x[i] + state[i], 0xFFFFFFFF)) end
  return table.concat(out)
end

local function hchacha(key, nonce16)
  local x = chacha_rounds(key, { word_at(nonce16, 1), word_at(nonce16, 5), word_at(nonce16, 9),
                                 word_at(nonce16, 13) })
  return word_bytes(x[1]) .. word_bytes(x[2]) .. word_bytes(x[3]) .. word_bytes(x[4]) ..
         word_bytes(x[13]) .. word_bytes(x[14]) .. word_bytes(x[15]) .. word_bytes(x[16])
end

-- Numbers below 2^131 as 10 limbs of 13 bits, the least significant first: every product of
-- two and every sum of ten products stays exact in a Lua number.
local LIMB = 8192

local function limbs_of(bytes, high) -- 16 bytes, little-endian; with `high`, 2^128 added
  local limbs, acc, bits, k = {}, 0, 0, 1
  local all = { bytes:byte(1, 16) }
  all[17] = high and 1 or 0
  for i = 1, 17 do
    acc = acc + all[i] * 2 ^ bits
    bits = bits + 8
    while bits >= 13 and k <= 10 do
      limbs[k] = acc % LIMB; acc = floor(acc / LIMB); bits = bits - 13; k = k + 1
    end
  end
  while k <= 10 do limbs[k] = acc % LIMB; acc = floor(acc / LIMB); k = k + 1 end
  return limbs
end

-- Poly1305 of `message` (a whole number of 16-byte blocks) under the 32-byte one-time key.
local function poly1305(one_time, message)
  local r_bytes = { one_time:byte(1, 16) }
  for _, i in ipairs({ 4, 8, 12, 16 }) do r_bytes[i] = band(r_bytes[i], 0x0F) end
  for _, i in ipairs({ 5, 9, 13 }) do r_bytes[i] = band(r_bytes[i], 0xFC) end
  local r = limbs_of(string.char(table.unpack(r_bytes)), false)
  local h = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }
  for at = 1, #message, 16 do
    local m = limbs_of(message:sub(at, at + 15), true)
    for i = 1, 10 do h[i] = h[i] + m[i] end
    local d = {}
    for i = 1, 10 do
      local sum = 0
      for j = 1, 10 do
        if j <= i then sum = sum + h[j] * r[i - j + 1] else sum = sum + h[j] * 5 * r[i - j + 11] end
      end
      d[i] = sum
    end
    local carry = 0
    for i = 1, 10 do
      d[i] = d[i] + carry
      carry = floor(d[i] / LIMB)
      h[i] = d[i] % LIMB
    end
    carry = carry * 5 + h[1] -- 2^130 is 5 modulo 2^130 - 5
    h[1] = carry % LIMB
    h[2] = h[2] + floor(carry / LIMB)
  end
  for _ = 1, 2 do -- carried through, twice: h below 2^130 + a little
    local carry = 0
    for i = 1, 10 do
      h[i] = h[i] + carry
      carry = floor(h[i] / LIMB)
      h[i] = h[i] % LIMB
    end
    h[1] = h[1] + carry * 5
  end
  local g, carry = {}, 5 -- h + 5 reaches 2^130 when h is at least 2^130 - 5
  for i = 1, 10 do
    g[i] = h[i] + carry
    carry = floor(g[i] / LIMB)
    g[i] = g[i] % LIMB
  end
  if carry > 0 then h = g end
  local out, acc, bits, k = {}, 0, 0, 1
  local s = { one_time:byte(17, 32) }
  local sum_carry = 0
  for i = 1, 10 do
    acc = acc + h[i] * 2 ^ bits
    bits = bits + 13
    while bits >= 8 and k <= 16 do
      local byte = acc % 256 + s[k] + sum_carry
      out[k] = string.char(byte % 256)
      sum_carry = floor(byte / 256)
      acc = floor(acc / 256); bits = bits - 8; k = k + 1
    end
  end
  return table.concat(out)
end

local function padded(bytes)
  local rest = #bytes % 16
  return rest == 0 and bytes or bytes .. string.rep("\0", 16 - rest)
end

local function le64(n)
  return word_bytes(n % 0x100000000) .. word_bytes(floor(n / 0x100000000))
end

-- The data of a sealed frame, opened under `key`; nil when the tag is not its tag.
local function open_sealed(key, header, nonce, sealed, tag)
  local subkey = hchacha(key, nonce:sub(1, 16))
  local short_nonce = "\0\0\0\0" .. nonce:sub(17, 24)
  local one_time = chacha_block(subkey, 0, short_nonce):sub(1, 32)
  local mac = poly1305(one_time, padded(header) .. padded(sealed) .. le64(#header) ..
                                 le64(#sealed))
  if mac ~= tag then return nil end
  local data = {}
  for block = 0, floor((#sealed - 1) / 64) do
    local stream = chacha_block(subkey, block + 1, short_nonce)
    for i = 1, math.min(64, #sealed - block * 64) do
      local at = block * 64 + i
      data[at] = string.char(bxor(sealed:byte(at), stream:byte(i)))
    end
  end
  return table.concat(data)
end

-- The key of the preference, read once for each name it is given: nil, and why, when none.
local key_cache = { path = nil, key = nil, why = nil }
local function frame_key()
  local path = lanboard.prefs.key_file
  if path == nil or path == "" then return nil, nil end
  if key_cache.path ~= path then
    key_cache = { path = path, key = nil, why = nil }
    local file = io.open(path, "rb")
    if file == nil then
      key_cache.why = "cannot open " .. path
    else
      local bytes = file:read(33)
      file:close()
      if bytes == nil or #bytes ~= 32 then
        key_cache.why = path .. " does not hold the 32 bytes of a key"
      else
        key_cache.key = bytes
      end
    end
  end
  return key_cache.key, key_cache.why
end

lanboard.fields = f
lanboard.experts = e

-- Adds the fields of one part of the layout from `offset`; returns the offset after them and
-- each field's range by name.
local function add_fields(tree, tvb, offset, fields, ranges)
  for _, field in ipairs(fields) do
    local name, size = field[1], field[2]
    local range = tvb(offset, size)
    ranges[name] = { range = range, item = tree:add(f[name], range) }
    offset = offset + size
  end
  return offset
end

local function dissect(tvb, pinfo, tree)
  local size = tvb:reported_len()
  pinfo.cols.protocol = "LANBOARD"
  local root = tree:add(lanboard, tvb())

  if size < PREFIX_SIZE or tvb(0, 4):string() ~= MAGIC then
    root:add_proto_expert_info(e.bad_magic)
    pinfo.cols.info = "[Malformed LAN board frame]"
    return size
  end
  root:add(f.magic, tvb(0, 4))
  local version = tvb(4, 1):uint()
  root:add(f.version, tvb(4, 1))
  local layout = LAYOUTS[version]
  if layout == nil then
    root:add_proto_expert_info(e.unknown_version, "Unknown frame version " .. version)
    pinfo.cols.info = "[Malformed LAN board frame: version " .. version .. "]"
    return size
  end
  if version ~= CURRENT_VERSION then
    root:add_proto_expert_info(e.other_version, string.format(
      "Frame of version %d: the boards take only version %d and drop it", version,
      CURRENT_VERSION))
  end

  local header_size = PREFIX_SIZE + size_of(layout.header)
  local before_size = size_of(layout.before_data or {})
  local trailer_size = size_of(layout.trailer)
  if size < header_size + before_size + trailer_size then
    root:add_proto_expert_info(e.short_header, string.format(
      "Datagram of %d bytes, shorter than the %d bytes of a version %d header", size,
      header_size + before_size + trailer_size, version))
    pinfo.cols.info = string.format("[Malformed LAN board frame: %d bytes]", size)
    if size > PREFIX_SIZE then root:add(f.data, tvb(PREFIX_SIZE)) end
    return size
  end

  local fields = {}
  add_fields(root, tvb, PREFIX_SIZE, layout.header, fields)
  local kind = fields.kind.range:uint()
  local source = fields.source.range:uint()
  local destination = fields.destination.range:uint()
  local socket = fields.socket.range:uint()
  local length = fields.length.range:uint()
  local data_size = size - header_size - before_size - trailer_size
  local problems = {}

  if KINDS[kind] == nil then
    fields.kind.item:add_proto_expert_info(e.unknown_kind, "Unknown frame kind " .. kind)
    problems[#problems + 1] = "kind " .. kind
  end
  local verdict = VERDICTS[kind]
  if verdict ~= nil then root:add(f.verdict, fields.kind.range, verdict):set_generated() end
  for _, station in ipairs({ "source", "destination" }) do
    local value = fields[station].range:uint()
    if value >= STATIONS then
      fields[station].item:add_proto_expert_info(e.bad_station, string.format(
        "%s station %d out of range 0-%d", station, value, STATIONS - 1))
      problems[#problems + 1] = station .. " " .. value
    end
  end
  if fields.reserved.range:uint() ~= 0 then
    fields.reserved.item:add_proto_expert_info(e.reserved_set)
    problems[#problems + 1] = "reserved set"
  end
  if length ~= data_size then
    fields.length.item:add_proto_expert_info(e.length_mismatch, string.format(
      "Length field %d, but the datagram carries %d bytes of data", length, data_size))
    problems[#problems + 1] = string.format("length %d for %d bytes", length, data_size)
  end
  if data_size > MAX_DATA then
    root:add_proto_expert_info(e.too_long, string.format(
      "%d bytes of data, more than the %d of the board's data area", data_size, MAX_DATA))
    problems[#problems + 1] = "too long"
  end
  if data_size > 0 and kind ~= KIND_DATA and KINDS[kind] ~= nil then
    root:add_proto_expert_info(e.data_not_allowed)
    problems[#problems + 1] = "data in " .. KINDS[kind]
  end

  if before_size > 0 then add_fields(root, tvb, header_size, layout.before_data, fields) end
  local data_at = header_size + before_size
  if trailer_size > 0 then
    add_fields(root, tvb, data_at + data_size, layout.trailer, fields)
  end
  local shut = false
  if layout.sealed then
    if data_size > 0 then root:add(f.sealed, tvb(data_at, data_size)) end
    local key, why = frame_key()
    if key == nil and why ~= nil then
      root:add_proto_expert_info(e.no_key, why)
    elseif key ~= nil and data_size <= MAX_DATA then
      local opened = open_sealed(key, tvb(0, header_size):raw(), fields.nonce.range:raw(),
                                 data_size > 0 and tvb(data_at, data_size):raw() or "",
                                 fields.tag.range:raw())
      if opened == nil then
        fields.tag.item:add_proto_expert_info(e.not_opened)
        shut = true
      elseif #opened > 0 then
        local plain = ByteArray.new(opened, true):tvb("Data, opened")
        root:add(f.data, plain())
        root:add(f.text, plain())
      end
    end
  elseif data_size > 0 then
    local data = tvb(data_at, data_size)
    root:add(f.data, data)
    root:add(f.text, data)
  end

  local info = string.format("%s %d -> %d socket 0x%02X seq %d", KINDS[kind] or "kind " .. kind,
                             source, destination, socket, fields.sequence.range:uint())
  if kind == KIND_DATA then info = info .. " len " .. length end
  if version ~= CURRENT_VERSION then info = info .. " [version " .. version .. ": dropped]" end
  if shut then info = info .. " [does not open under the key file]" end
  if #problems > 0 then info = info .. " [Malformed: " .. table.concat(problems, ", ") .. "]" end
  pinfo.cols.info = info
  root:append_text(string.format(", %s, station %d -> %d", KINDS[kind] or "kind " .. kind,
                                 source, destination))
  return size
end

function lanboard.dissector(tvb, pinfo, tree)
  return dissect(tvb, pinfo, tree)
end

-- Claims a datagram that starts with the magic and a known version.
local function heuristic(tvb, pinfo, tree)
  if tvb:len() < PREFIX_SIZE or tvb(0, 4):string() ~= MAGIC then return false end
  if LAYOUTS[tvb(4, 1):uint()] == nil then return false end
  dissect(tvb, pinfo, tree)
  return true
end

lanboard:register_heuristic("udp", heuristic)
DissectorTable.get("udp.port"):add_for_decode_as(lanboard)
