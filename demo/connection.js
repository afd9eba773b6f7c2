// Runs when reading on a new connection starts (true) and when it ends (false).
function handler(client, connected) {
  logger.Info(connected ? "connected" : "disconnected");
}
