/*
 * Builds the JSON text that control methods return and records the last failure. A code becomes an
 * object with ErrorState and ErrorMessage, the message coming from ErrorCodeTable; a success with
 * data gains a ResultInfo member through buildResultEnvelope. fail and outcome also write
 * LastErrorCode, while errorResult and successResult leave it alone, so the choice between them
 * decides whether a failure is remembered.
 */
#include "ControlFrame/Result.h"

namespace Ostrel {
namespace Controls {

// The bound is written out: a row beyond it does not compile, and a missing one leaves a zeroed
// row with a null text. Change the number together with the rows.
const ErrorCodeRow ErrorCodeTable[58] = {
    {0, "成功"},
    {kCodeUnknown, "未知错误"},
    {-2, "内存错误"},
    {-3, "服务断开"},
    {-4, "没有视频流"},
    {-5, "未登录"},
    {-7, "句柄无效"},
    {-8, "json序列化失败"},
    {kCodeNotSupported, "暂不支持"},
    {kCodeBadTime, "时间格式错误"},
    {kCodeNoWriteAccess, "磁盘没有写权限"},
    {-101, "错误的用户id"},
    {-102, "设备id错误"},
    {kCodeBadParam, "参数错误"},
    {-104, "URL错误"},
    {-105, "分页错误"},
    {-201, "初始化失败"},
    {kCodeNoObject, "对象不存在"},
    {-203, "对象已满"},
    {-204, "对象没有初始化"},
    {-205, "创建对象失败"},
    {-206, "释放对象失败"},
    {-207, "资源不足"},
    {-208, "表示设备不存在"},
    {-209, "缓冲区不足、buf不足"},
    {-210, "连接路数受限"},
    {-211, "带宽受限"},
    {kCodeHandleNotFreed, "句柄未释放"},
    {kCodeNoValidPath, "表示无有效路径"},
    {kCodeFileOpenFailed, "表示文件打开失败"},
    {-401, "创建流失败"},
    {-402, "开始流失败"},
    {-403, "关闭流异常"},
    {-501, "登录失败"},
    {-502, "密码错误"},
    {-503, "用户名错误"},
    {-506, "应用未授权"},
    {-507, "应用授权失败"},
    {-508, "无效的Token值"},
    {-601, "网络错误"},
    {-602, "连接超时"},
    {-603, "通信失败"},
    {-604, "回复包异常"},
    {-605, "请求包异常"},
    {-701, "ZRQ不在线"},
    {-702, "ZRQ打开队列失败"},
    {-703, "KEL不在线"},
    {-704, "KEL版本错误"},
    {-705, "KEL不支持该功能"},
    {-706, "设备未分配主机"},
    {-707, "设备未登录"},
    {-708, "设备登录中"},
    {-709, "设备登录失败"},
    {-710, "连接ZRQ失败"},
    {-711, "KEL数据库版本不匹配"},
    {-712, "平台中心ID已存在"},
    {-801, "设备不支持的功能"},
    {-802, "无授权"},
};

const char* getErrorText(int code) {
    for (const ErrorCodeRow& row : ErrorCodeTable) {
        if (row.code == code) return row.text;
    }
    // An unlisted code yields an empty text, not null, so callers can build a string from it
    // directly.
    return "";
}

int& LastErrorCode() {
    // One value for the whole module, returned by reference so that the same call serves for
    // reading and for assigning.
    static int code = 0;
    return code;
}

Serialization::~Serialization() = default;
void Serialization::serializeRecord(std::string& out) { out.clear(); }
void Serialization::serializeCollection(std::string& out) { out.clear(); }

void ErrorStateSerialization::serializeRecord(std::string& out) {
    Json::Value root(Json::objectValue);
    root["ErrorState"] = m_code;
    // Passing begin and end keeps the full length of the text, even if it contains a zero byte.
    root["ErrorMessage"] = Json::Value(m_text.data(), m_text.data() + m_text.size());
    out = toStyledText(root);
}

void SingleResultInfoSerialization::add(const std::string& key, const Json::Value& value) {
    // An empty key is ignored, and a repeated key replaces the earlier value.
    if (!key.empty()) m_members[key] = value;
}

void SingleResultInfoSerialization::serializeCollection(std::string& out) {
    Json::Value info(Json::objectValue);
    for (const auto& member : m_members) info[member.first] = member.second;
    out = toStyledText(buildResultEnvelope(std::move(info)));
}

// The explicit copy is a temporary, so this call picks the rvalue overload below and does not call
// itself.
Json::Value buildResultEnvelope(const Json::Value& resultInfo) { return buildResultEnvelope(Json::Value(resultInfo)); }

Json::Value buildResultEnvelope(Json::Value&& resultInfo) {
    Json::Value root(Json::objectValue);
    root["ErrorState"] = 0;
    root["ErrorMessage"] = "成功";
    root["ResultInfo"] = std::move(resultInfo);
    return root;
}

std::string errorResult(int code) {
    std::string out;
    ErrorStateSerialization(code, getErrorText(code)).serializeRecord(out);
    return out;
}

std::string fail(int code) {
    LastErrorCode() = code;
    return errorResult(code);
}

// Success leaves LastErrorCode untouched: after fail(-601), outcome(0) returns a success text
// while LastErrorCode still reads -601.
std::string outcome(int code) { return code == 0 ? errorResult(0) : fail(code); }

std::string successResult(const Json::Value& resultInfo) { return toStyledText(buildResultEnvelope(resultInfo)); }

std::string successResult(Json::Value&& resultInfo) { return toStyledText(buildResultEnvelope(std::move(resultInfo))); }

COM::BSTR resultToBstr(const std::string& text) { return COM::bstrFromUtf8(text); }

}  // namespace Controls
}  // namespace Ostrel
