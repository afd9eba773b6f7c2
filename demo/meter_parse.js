// Power meters send one JSON text frame per meter and second:
//   {"id":"meter-1","ts":1700000000000,"voltage":230.1,"current":4.21,"power":968.7,"energy":12345.6,"relay":"on"}
// and answer commands with {"id":"meter-1","reply":"ok"} and the heartbeat with "pong".
function handler(client, data) {
  var text = data.toString();
  if (text === "pong") return [];
  var m = JSON.parse(text);
  if (m.reply !== undefined) {
    logger.Info("meter " + m.id + " answered: " + text);
    return [];
  }
  return [{
    "id": m.id,
    "time": m.ts,
    "values": {"voltage": m.voltage, "current": m.current, "power": m.power, "energy": m.energy, "relay": m.relay}
  }];
}
