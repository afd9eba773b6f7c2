// Every tick: a ping, and a read request for each device of the table.
function handler(client, deviceIds) {
  client.send(Buffer.from("ping"));
  deviceIds.forEach(function (id) {
    client.send({"messageType": 1, "data": Buffer.from(JSON.stringify({"op": "read", "id": id}))});
  });
}
