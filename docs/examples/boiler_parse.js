// Boiler controllers answer like Modbus RTU, in binary frames:
//   [unit, 0x03, 0x08, 4 big-endian registers, CRC-16/MODBUS low byte first]
// registers: 0 temperature x10, 1 pressure x100, 2 status (bit 0: burner on), 3 setpoint x10.
// The values go out raw: the tags scale them. The frames carry no time.
function handler(client, data) {
  if (data.length !== 13 || data[1] !== 0x03) return [];  // write echoes and the like
  if (crc.checksumModbus(data.slice(0, 11)) !== data.readUInt16LE(11)) {
    logger.Warn("frame with a bad CRC: " + data.toString("hex"));
    return [];
  }
  return [{
    "id": "boiler-" + data[0],
    "values": {
      "temperature": data.readUInt16BE(3),
      "pressure": data.readUInt16BE(5),
      "burner": (data.readUInt16BE(7) & 1) === 1,
      "setpoint": data.readUInt16BE(9)
    }
  }];
}
