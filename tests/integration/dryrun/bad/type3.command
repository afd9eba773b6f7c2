{"name": "relay", "ops": [{"param": "relay", "messageType": 3, "value": "off"}]}
