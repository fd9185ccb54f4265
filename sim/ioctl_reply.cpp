/*
 * Turns a Reply into one completion of the client's ioctl, whose result and errno the caller then
 * sees; only `later` leaves the request open.
 */
#include "ioctl_reply.hpp"

#include <cerrno>

namespace sim {

void send_reply(UMockdevIoctlClient* client, const Reply& reply) {
    switch (reply.kind) {
    case Reply::done:
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    case Reply::failed:
        umockdev_ioctl_client_complete(client, -1, reply.error);
        return;
    case Reply::later:
        return;
    case Reply::data: {
        GError* error = nullptr;
        // Maps as many bytes at the caller's pointer as the reply holds, so a Reply::with of a
        // 4-byte int needs 4; if that fails, the caller gets EFAULT, as from a kernel.
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client),
                                                             0, reply.bytes.size(), &error);
        if (!out) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        // The update takes a non-const pointer and the reply is const.
        std::string copy = reply.bytes;
        umockdev_ioctl_data_update(out, 0, reinterpret_cast<guint8*>(copy.data()),
                                   static_cast<gint>(copy.size()));
        g_object_unref(out);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    case Reply::pass_on: {
        gint error_number = 0;
        GError* error = nullptr;
        const gint result = umockdev_ioctl_client_execute(client, &error_number, &error);
        // Only frees the error; result and error_number still reach the caller.
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, result, error_number);
        return;
    }
    }
}

} // namespace sim
