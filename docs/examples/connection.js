// true: reading starts on a new connection; false: the connection is gone.
function handler(client, connected) {
  if (!connected) {
    logger.Warn("connection lost; the driver reconnects by itself");
    return;
  }
  var err = client.send(Buffer.from(JSON.stringify({"op": "hello", "client": "wsdriver"})));
  if (err !== undefined) logger.Error("hello not sent: " + err);
}
