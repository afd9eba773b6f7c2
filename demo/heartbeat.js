// Keeps the connection alive: the device servers answer "ping" with "pong".
function handler(client, deviceIds) {
  client.send({"messageType": 1, "data": Buffer.from("ping")});
}
