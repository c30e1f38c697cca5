#include "gateway/modbus/formats.h"
#include "gateway/modbus/modbus.h"
#include "platform/log/log.h"

int modbus_read_reply_size(std::optional<std::string_view> data_format)
{
    if (!data_format)
        return 0;
    if (data_format->find("32") != std::string_view::npos) {
        FLOG(4, "%s", TWO_REGISTERS_EXPECTED);
        return 9;
    }
    if (data_format->find('8') != std::string_view::npos) {
        FLOG(4, "coil response expected\n");
        return 6;
    }
    FLOG(4, "1 register response expected\n");
    return 7;
}
