{"name": "setpoint", "ops": [{"param": "setpoint", "messageType": 2, "value": "55.5"}]}
