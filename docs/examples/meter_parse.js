// Meters send one JSON text frame per reading:
//   {"id":"meter-1","ts":1710000000000,"voltage":230.14,"current":4.215,"power":970.3,"relay":"on"}
// answer commands with {"id":"meter-1","reply":"ok"} and the heartbeat with "pong".
function handler(client, data) {
  var text = data.toString();
  if (text === "pong") return [];
  var m = JSON.parse(text);
  if (m.reply !== undefined) {
    logger.Info("meter " + m.id + " answered " + m.reply);
    return [];
  }
  return [{
    "id": m.id,
    "time": m.ts,
    "values": {"voltage": m.voltage, "current": m.current, "power": m.power, "relay": m.relay}
  }];
}
