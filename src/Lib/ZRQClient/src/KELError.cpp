/*
 * Turns result codes into their text and fills KELError objects with it; the constructors and
 * kelErrorText work from the one constant table below, so nothing here changes at run time.
 */
#include "ZRQClient/KELError.h"

namespace Ostrel {
namespace Kel {
namespace Public {

namespace {

struct ErrorRow {
    int code;
    const char* text;
};

// The one result table of the system. The order is the table's own (not sorted).
const ErrorRow kErrorTable[] = {
    {0, "成功"},
    {-101, "用户句柄无效"},
    {-103, "参数错误"},
    {-104, "URL错误"},
    {-201, "初始化失败"},
    {-202, "对象不存在"},
    {-203, "对象已满"},
    {-204, "对象未初始化"},
    {-205, "创建对象错误"},
    {-207, "资源不足"},
    {-208, "设备未找到"},
    {-209, "Buffer空间不足"},
    {-301, "路径无效"},
    {-302, "文件异常"},
    {-401, "创建流失败"},
    {-402, "开始流失败"},
    {-403, "停止流失败"},
    {-501, "登录失败"},
    {-502, "密码错误"},
    {-503, "用户名错误"},
    {-601, "网络错误"},
    {-602, "超时"},
    {-603, "通讯失败"},
    {-604, "回复包异常"},
    {-605, "请求包异常"},
    {-701, "ZRQ不在线"},
    {-702, "打开队列失败"},
    {-703, "KEL不在线"},
    {-704, "KEL版本不匹配"},
    {-705, "KEL不支持"},
    {-706, "DVS未分配Host"},
    {-707, "DVS未登录"},
    {-708, "DVS登录中"},
    {-709, "DVS登录失败"},
    {-801, "DVS不支持"},
    {-802, "未认证"},
    {-710, "连接ZRQ错误"},
    {-210, "连接路数限制"},
    {-211, "网络带宽限制"},
    {-505, "用户名或密码错误"},
    {-711, "数据库版本不匹配"},
    {-712, "平台中心ID已存在"},
    {-901, "IO异常"},
    {-902, "无可用的存储单元"},
    {-903, "无可用的存储空间"},
    {-904, "无视频流"},
    {-905, "存储索引错误"},
    {-906, "存储数据错误"},
    {-1001, "分配内存失败"},
    {-1003, "正在诊断中"},
    {-1004, "诊断结果超时"},
    {-1005, "诊断失败"},
};

// Stops the build when a row is added or lost without this count being changed too.
static_assert(sizeof(kErrorTable) / sizeof(kErrorTable[0]) == 52, "the result table has 52 rows");

const char kUnknownText[] = "未知错误";

}  // namespace

// Searches row by row, as the codes are not sorted, and returns static text that the caller must
// not free; a code without a row, such as -1, gets kUnknownText, so the result is never null.
const char* kelErrorText(int code) {
    for (const ErrorRow& row : kErrorTable) {
        if (row.code == code) return row.text;
    }
    return kUnknownText;
}

KELError::KELError() : code(0), text(kelErrorText(0)) {}

// A text from the caller wins; an empty one is replaced by the table's text for the code.
KELError::KELError(int c, const std::string& t) : code(c), text(t.empty() ? std::string(kelErrorText(c)) : t) {}

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
