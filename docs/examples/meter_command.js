// The first op holds the relay state ("on" or "off"); the meter takes it as JSON text.
function handler(client, serialNo, table, deviceId, command) {
  var frame = {"id": deviceId, "set": "relay", "value": command.ops[0].value, "serial": serialNo};
  return {"messageType": 1, "data": Buffer.from(JSON.stringify(frame))};
}
