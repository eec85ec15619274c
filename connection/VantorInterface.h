#pragma once

#include "VantorValue.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

/** The description of one protocol as the connection sees it: every message by its wire name,
    the kinds of its arguments, whether it has a reply and the kinds of the reply's arguments.

    A connection checks every decoded message against such a description before anything is
    delivered (the exported interface for requests, the remote interface for their replies and
    for notifications it sends). Built and adjusted on one thread before the connection is
    resumed, then only read.
*/
class VantorInterface
{
public:
    /** What one argument may hold. */
    struct Argument
    {
        VantorValue::Kind kind = VantorValue::Kind::nil;
        bool nilAllowed = false;

        /** For arrays and maps: the kinds their members may have, nested in any way.
            Empty means members must be of memberKind exactly (see below). */
        VantorKindSet nestedKinds;

        /** For arrays and maps without nestedKinds: the one kind all members have
            (a string list is an array of strings). nil here with empty nestedKinds means
            no members are allowed at all. */
        VantorValue::Kind memberKind = VantorValue::Kind::nil;

        static Argument of (VantorValue::Kind k)
        {
            Argument a;
            a.kind = k;
            return a;
        }

        static Argument nullable (VantorValue::Kind k)
        {
            auto a = of (k);
            a.nilAllowed = true;
            return a;
        }

        static Argument listOf (VantorValue::Kind member)
        {
            auto a = of (VantorValue::Kind::array);
            a.memberKind = member;
            return a;
        }

        /** An array or map whose members are admitted only by setClasses. */
        static Argument collection (VantorValue::Kind k) { return of (k); }
    };

    struct Message
    {
        std::string name;
        std::vector<Argument> arguments;
        bool hasReply = false;
        std::vector<Argument> replyArguments;
    };

    /** Which argument list of a message a call means: the message's own or its reply's. */
    enum class ArgumentsOf { message, reply };

    explicit VantorInterface (std::string protocolName = {});

    const std::string& getProtocolName() const noexcept { return protocolName; }

    void addMessage (Message message);

    /** nullptr for a name this protocol does not have. */
    const Message* findMessage (const std::string& name) const;

    /** Allows members of these kinds, nested in any way, in one collection argument of a
        message or of its reply. Returns false (and changes nothing) when the message, the
        argument or the reply does not exist or the argument is not an array or a map.
    */
    bool setClasses (VantorKindSet kinds, const std::string& messageName, std::size_t argumentIndex, ArgumentsOf which);

    /** Checks arguments against a message's arguments or its reply's; returns the reason for
        refusing them (map keys in it escaped and cut as peer text), or nothing when they conform. */
    std::optional<std::string> check (const Message& message, const VantorValueList& arguments, ArgumentsOf which) const;

private:
    std::string protocolName;
    std::map<std::string, Message> messages;
};
