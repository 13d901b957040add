-- Wireshark dissector for the frames of the emulated LAN board's network: one UDP datagram
-- carries one frame, a header that starts with the magic "LANB" and a version byte, then the
-- message data, then (from version 2) the code that authenticates header and data under the
-- network's shared key. The dissector shows the code; it cannot check it without the key.
-- Frames of versions 1 to 3 are still decoded, and marked: the boards of today drop them.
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
-- milliseconds its sender's driver may wait before it sends the message again.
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
    trailer = { { "tag", 32 } },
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
}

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
  local trailer_size = size_of(layout.trailer)
  if size < header_size + trailer_size then
    root:add_proto_expert_info(e.short_header, string.format(
      "Datagram of %d bytes, shorter than the %d bytes of a version %d header", size,
      header_size + trailer_size, version))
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
  local data_size = size - header_size - trailer_size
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

  if data_size > 0 then
    local data = tvb(header_size, data_size)
    root:add(f.data, data)
    root:add(f.text, data)
  end
  if trailer_size > 0 then add_fields(root, tvb, header_size + data_size, layout.trailer, fields) end

  local info = string.format("%s %d -> %d socket 0x%02X seq %d", KINDS[kind] or "kind " .. kind,
                             source, destination, socket, fields.sequence.range:uint())
  if kind == KIND_DATA then info = info .. " len " .. length end
  if version ~= CURRENT_VERSION then info = info .. " [version " .. version .. ": dropped]" end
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
