// The first op holds the new setpoint in degrees; it becomes a "write single register"
// frame for register 3: [unit, 0x06, 0x00, 0x03, value hi, value lo, CRC lo, CRC hi].
function handler(client, serialNo, table, deviceId, command) {
  var unit = parseInt(deviceId.split("-")[1], 10);  // "boiler-2" -> 2
  var frame = Buffer.alloc(8);
  frame[0] = unit;
  frame[1] = 0x06;
  frame.writeUInt16BE(3, 2);
  frame.writeUInt16BE(Math.round(parseFloat(command.ops[0].value) * 10), 4);
  frame.writeUInt16LE(crc.checksumModbus(frame.slice(0, 6)), 6);
  return frame;  // a bare Buffer goes out with the op's message type (2: binary)
}
