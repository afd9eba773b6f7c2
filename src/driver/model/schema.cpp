/*
 * Assembles the form description that the platform receives, with a ready-made handler script
 * embedded for each script field. Five schema pieces and four scripts are constants; build()
 * interleaves them, encoding each script as a string literal, and Schema() keeps the result for
 * later calls. The pieces are not complete on their own: brackets opened in one are closed in a
 * later one, so they fit together only in their numbered order. Keys that the driver reads must
 * match the CORE_RECORD names in model.h, since the configuration is decoded by those names.
 */
#include "driver/model/schema.h"

#include "core/json.h"

namespace driver::model {

namespace {

// The default scripts. Each starts with a line break so that it opens on a fresh line in
// the platform's editor.
constexpr std::string_view kParseScript = R"js(
/**
 * 数据处理脚本, 解析从 websocket 接收到的数据并转换为平台规定的数据格式
 * @param client 客户端对象, 可以通过 client.send 向服务端发送数据
 * @param data   接收到的数据, 类型为 Buffer
 * @return 数据列表, 每个元素对应一个设备:
 *         id     设备的自定义标识
 *         time   数据时间, 毫秒时间戳
 *         values 数据点的值, 键为数据点标识
 */
function handler(client, data) {
    return [{"id": "deviceId", "time": new Date().getTime(), "values": {}}]
})js";

// Both branches hold only comments, so the default does nothing on connect or disconnect. It still
// matters as text: checkModelConfig refuses a table whose connection script is blank, even when
// the server needs no login or subscription.
constexpr std::string_view kConnectionScript = R"js(
/**
 * 连接处理脚本, 当与服务端连接建立或断开时执行的操作
 * @param client 客户端对象, 可以通过 client.send 向服务端发送数据
 * @param state  连接状态, true: 已建立连接, false: 已断开连接
 */
function handler(client, state) {
    if (state) {
        // 连接已建立, 可以在这里发送认证或订阅信息
    } else {
        // 连接已断开, 可以在这里清理状态
    }
}
)js";

// The keys of command are the CORE_FIELD names in command.h, so renaming one there breaks scripts
// written from this sample. The sample sends the value of the first op and therefore needs a
// command with at least one op. Its messageType 1 is MessageType::Text.
constexpr std::string_view kCommandScript = R"js(
/**
 * 指令处理脚本, 当发送指令时将指令信息转换为字节数组
 * @param client   客户端对象, 可以通过 client.send 向服务端发送数据
 * @param serialNo 平台下发指令的流水号
 * @param table    设备表标识
 * @param deviceId 设备标识
 * @param command  指令内容, 包含 name, showName, ops, params
 * @return Buffer  要发送的数据
 */
function handler(client, serialNo, table, deviceId, command) {
    // messageType 为消息类型: 1 表示文本消息, 2 表示二进制消息
    // data 为要发送的数据, 必须为 Buffer 类型
    return {"messageType": 1, "data": Buffer.from(command.ops[0].value)}
}
)js";

// Unlike the command script, which returns its message, this one sends it through client.send,
// using the same messageType and data pair. It gets a list of devices because one connection
// serves the whole table.
constexpr std::string_view kTimerScript = R"js(
/**
 * 定时器脚本, 定时执行一些动作. 例如: 定时发送数据
 * @param client    客户端对象, 可以通过 client.send 向服务端发送数据
 * @param deviceIds 共用此连接的所有设备的标识列表
 */
function handler(client, deviceIds) {
    client.send({"messageType": 1, "data": Buffer.from("ping")})
}
)js";

// The schema around the four default scripts. Each of the first four pieces ends with a
// "defaultScript" key whose value is the next script as a JSON string literal. Tabs indent.
constexpr std::string_view kSchemaText1 = R"js(({
	"title": "WebSocket客户端",
	"key": "quorvane",
	"driver": {
		"properties": {}
	},
	"model": {
		"properties": {
			"settings": {
				"type": "object",
				"title": "模型配置",
				"required": ["address", "connectionHandler", "parseHandler", "commandHandler"],
				"properties": {
					"address": {
						"type": "string",
						"title": "服务器地址",
						"description": "服务器地址, 格式: ws://ip:port/path, 例如: ws://127.0.0.1:8080/ws"
					},
					"params": {
						"type": "array",
						"title": "URL参数",
						"description": "连接请求参数, 所有的参数会拼接在 '服务器地址' 后面做为最终的连接地址. 注: 参数值会先进行 url 编码然后再拼接",
						"items": {
							"type": "object",
							"required": ["key", "value"],
							"properties": {
								"key": {
									"type": "string",
									"title": "参数名"
								},
								"value": {
									"type": "string",
									"title": "参数值",
									"description": "参数值会在 URL 编码后使用"
								}
							}
						}
					},
					"headers": {
						"type": "array",
						"title": "请求头",
						"description": "创建连接时携带的请求头信息",
						"items": {
							"type": "object",
							"required": ["key", "value"],
							"properties": {
								"key": {
									"type": "string",
									"title": "名称"
								},
								"value": {
									"type": "string",
									"title": "值"
								}
							}
						}
					},
					"reconnectInterval": {
						"type": "number",
						"title": "重连间隔(s)",
						"description": "与服务器连接断开后的重新连接间隔. 单位: 秒, 默认: 30s"
					},
					"parseHandler": {
						"type": "string",
						"title": "数据处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "处理客户端接收到的完整数据包. 函数名必须为 'handler'",
						"defaultScript": )js";

// Closes parseHandler, which the first piece left open, and opens connectionHandler. That key is
// decoded into Settings::ConnectionScript; under another key the field would stay empty and
// checkModelConfig would refuse the table.
constexpr std::string_view kSchemaText2 = R"js(
					},
					"connectionHandler": {
						"type": "string",
						"title": "连接处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "当与服务器建立或断开连接时的回调函数. 函数名必须为 'handler'",
						"defaultScript": )js";

// Closes connectionHandler and stops inside commandHandler, so the text that follows must be the
// command script.
constexpr std::string_view kSchemaText3 = R"js(
					},
					"commandHandler": {
						"type": "string",
						"title": "指令处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "将指令内容转换为字节数组. 函数名必须为 'handler'",
						"defaultScript": )js";

// The timer keys are those of TimerConfig, and their units differ: interval is in seconds, delay
// in milliseconds. An interval of 5 with a delay of 500 means half a second of waiting before the
// first tick, then five seconds between ticks. This piece ends four levels deep, inside the script
// property of a timer item.
constexpr std::string_view kSchemaText4 = R"js(
					},
					"timers": {
						"type": "array",
						"title": "定时器",
						"items": {
							"type": "object",
							"title": "定时器",
							"description": "用于定期的执行一些动作, 例如: 定期发送心跳信息",
							"required": ["interval", "script"],
							"properties": {
								"enabled": {
									"type": "boolean",
									"title": "开启定时器",
									"description": "开启定时器, 驱动会定期执行脚本",
								},
								"interval": {
									"type": "number",
									"title": "执行间隔(s)",
									"description": "执行间隔. 单位: 秒, 默认 30s"
								},
								"delay": {
									"type": "number",
									"title": "延时启动(ms)",
									"description": "延时启动. 单位: 毫秒, 默认 0ms, 即无延时"
								},
								"times": {
									"type": "number",
									"title": "执行次数",
									"description": "定时器执行的次数, 如果设置为 0 表示一直执行"
								},
								"script": {
									"type": "string",
									"title": "脚本",
									"fieldType": "deviceScriptEdit",
									"description": "定期执行的脚本",
									"defaultScript": )js";

// Closes the timer script, its item and the timers list, then finishes the settings and adds the
// data point, command and device forms. The network timeout has no field in model::Settings, so it
// does not reach the driver's records. The last line closes the parenthesis that the first piece
// opened.
constexpr std::string_view kSchemaText5 = R"js(
								},
							},
						}
					},
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"type": "number",
								"title": "通讯超时时间(s)",
								"description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍"
							}
						}
					}
				}
			},
			"tags": {
				"type": "array",
				"title": "数据点",
				"items": {
					"type": "object",
					"required": ["id", "name"],
					"properties": {
						"id": {
							"type": "string",
							"title": "标识"
						},
						"name": {
							"type": "string",
							"title": "名称"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					}
				}
			},
			"commands": {
				"type": "array",
				"title": "命令",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"type": "array",
							"title": "指令",
							"items": {
								"type": "object",
								"required": ["messageType", "value"],
								"properties": {
									"messageType": {
										"type": "number",
										"title": "消息类型",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果. 文本消息(1), 二进制消息(2)",
										"enum": [1, 2],
										"enum_title": ["文本消息", "二进制消息"]
									},
									"value": {
										"type": "string",
										"title": "发送内容",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"
									}
								}
							}
						}
					}
				}
			}
		}
	},
	"device": {
		"properties": {
			"settings": {
				"type": "object",
				"title": "设备配置",
				"properties": {
					"customID": {
						"type": "string",
						"title": "设备标识"
					}
				}
			},
			"tags": {
				"type": "array",
				"title": "数据点",
				"items": {
					"type": "object",
					"required": ["id", "name"],
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"id": {
							"type": "string",
							"title": "标识"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					}
				}
			},
			"commands": {
				"type": "array",
				"title": "命令",
				"items": {
					"type": "object",
					"required": [],
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"type": "array",
							"title": "指令",
							"items": {
								"type": "object",
								"required": ["messageType", "value"],
								"properties": {
									"messageType": {
										"type": "string",
										"title": "消息类型",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果",
										"enum": [1, 2],
										"enum_title": ["文本消息", "二进制消息"]
									},
									"value": {
										"type": "string",
										"title": "发送内容",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"
									}
								}
							}
						}
					}
				}
			}
		}
	}
}))js";

// Pieces and scripts must alternate in exactly this order. Swapping two scripts would still give
// well-formed text, but a form would then offer the wrong default.
std::string build() {
  std::string s;
  s += kSchemaText1;
  // AppendString adds the quotes and escapes the script. Its line breaks, starting with the very
  // first character, have to become \n, because a quoted string literal cannot hold a raw line
  // break.
  core::json::AppendString(s, kParseScript);
  s += kSchemaText2;
  core::json::AppendString(s, kConnectionScript);
  s += kSchemaText3;
  core::json::AppendString(s, kCommandScript);
  s += kSchemaText4;
  core::json::AppendString(s, kTimerScript);
  s += kSchemaText5;
  return s;
}

}  // namespace

const std::string& Schema() {
  // C++ initializes a local static once, even when several threads arrive together; later calls
  // return the same string without building it again.
  static const std::string schema = build();
  return schema;
}

// These views point at the constants themselves, so they stay valid for the whole run. They give
// the plain script, leading line break included, without the quotes and escapes it has inside the
// schema.
std::string_view DefaultParseScript() { return kParseScript; }
std::string_view DefaultConnectionScript() { return kConnectionScript; }
std::string_view DefaultCommandScript() { return kCommandScript; }
std::string_view DefaultTimerScript() { return kTimerScript; }

}  // namespace driver::model
