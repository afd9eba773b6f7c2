{"name": "relay", "ops": [{"param": "relay", "messageType": 1, "value": "off"}]}
