#include "gateway/modbus/modbus.h"

int modbus_read_reply_size(std::optional<std::string_view> data_format)
{
    if (!data_format)
        return 0;
    if (data_format->find("32") != std::string_view::npos)
        return 9;
    if (data_format->find('8') != std::string_view::npos)
        return 6;
    return 7;
}
