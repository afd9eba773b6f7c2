// Boiler controllers answer like Modbus RTU, in binary frames:
//   [unit, 0x03, 0x0A, 5 big-endian registers, CRC-16/MODBUS low byte first]
// registers: 0 water temperature x10, 1 pressure x100 (bar), 2 status bits (bit 0 burner),
// 3 setpoint x10, 4 mode (0 off, 1 heating). Write echoes and "pong" are not readings.
// The frames carry no time: the driver stamps the points when it publishes them.
function handler(client, data) {
  if (data.length !== 15 || data[1] !== 0x03) return [];
  var expected = data.readUInt16LE(13);
  if (crc.checksumModbus(data.slice(0, 13)) !== expected) {
    logger.Warn("boiler frame with a bad CRC: " + data.toString("hex"));
    return [];
  }
  var status = data.readUInt16BE(7);
  return [{
    "id": "boiler-" + data[0],
    "values": {
      "temperature": data.readUInt16BE(3),
      "pressure": data.readUInt16BE(5),
      "burner": (status & 1) === 1,
      "setpoint": data.readUInt16BE(9),
      "mode": data.readUInt16BE(11)
    }
  }];
}
