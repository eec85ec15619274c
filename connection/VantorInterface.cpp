/*
 * Keeps a table of messages by name and matches lists of decoded values against it. addMessage
 * fills the table, setClasses adjusts single collection arguments in it, and check compares a
 * value list with one message's signature through checkArgument, which hands members to
 * checkNested where a set of nested kinds applies. Checking stops at the first mismatch and
 * returns its text, so a filled optional means refusal and an empty one means the values conform.
 */
#include "VantorInterface.h"
#include "VantorConnectionLog.h"

namespace
{
    // Tests the container itself before its members, so a map inside an array passes only if the
    // set holds map as well as the kinds below it. The path grows on the way down: a bad third
    // element under key a of argument 0 is reported at argument 0["a"][2].
    std::optional<std::string> checkNested (const VantorValue& v, VantorKindSet allowed, const std::string& where)
    {
        if (! allowed.contains (v.kind()))
            return where + " holds " + vantorKindName (v.kind()) + ", which is not allowed here (allowed: "
                   + allowed.describe() + ")";

        if (v.is (VantorValue::Kind::array))
        {
            const auto& a = v.asArray();
            for (std::size_t i = 0; i < a.size(); ++i)
                if (auto e = checkNested (a[i], allowed, where + "[" + std::to_string (i) + "]"))
                    return e;
        }
        else if (v.is (VantorValue::Kind::map))
        {
            for (const auto& [key, member] : v.asMap())
                if (auto e = checkNested (member, allowed, where + "[\"" + VantorConnectionLog::peerText (key) + "\"]"))
                    return e;
        }
        return std::nullopt;
    }

    std::optional<std::string> checkArgument (const VantorValue& v, const VantorInterface::Argument& signature, const std::string& where)
    {
        // Has to come before the kind comparison, which would refuse nil for a nullable string.
        if (v.is (VantorValue::Kind::nil) && signature.nilAllowed)
            return std::nullopt;

        if (v.kind() != signature.kind)
            return where + " is " + vantorKindName (v.kind()) + ", expected " + vantorKindName (signature.kind);

        if (signature.kind != VantorValue::Kind::array && signature.kind != VantorValue::Kind::map)
            return std::nullopt;

        auto checkMember = [&] (const VantorValue& member, const std::string& memberWhere) -> std::optional<std::string>
        {
            // A filled nestedKinds takes precedence over memberKind: a list of strings given
            // nested kinds is no longer held to strings.
            if (! signature.nestedKinds.empty())
                return checkNested (member, signature.nestedKinds, memberWhere);
            // Without this test a nil member would equal the nil memberKind below and pass. It
            // runs per member, so an empty collection still conforms.
            if (signature.memberKind == VantorValue::Kind::nil)
                return memberWhere + " is not allowed: this collection admits no members";
            if (member.kind() != signature.memberKind)
                return memberWhere + " is " + vantorKindName (member.kind()) + ", expected " + vantorKindName (signature.memberKind);
            return std::nullopt;
        };

        if (v.is (VantorValue::Kind::array))
        {
            const auto& a = v.asArray();
            for (std::size_t i = 0; i < a.size(); ++i)
                if (auto e = checkMember (a[i], where + "[" + std::to_string (i) + "]"))
                    return e;
        }
        else
        {
            for (const auto& [key, member] : v.asMap())
                if (auto e = checkMember (member, where + "[\"" + VantorConnectionLog::peerText (key) + "\"]"))
                    return e;
        }
        return std::nullopt;
    }
}

VantorInterface::VantorInterface (std::string name) : protocolName (std::move (name)) {}

void VantorInterface::addMessage (Message message)
{
    auto name = message.name;
    // A second message of the same name replaces the first.
    messages[name] = std::move (message);
}

const VantorInterface::Message* VantorInterface::findMessage (const std::string& name) const
{
    auto it = messages.find (name);
    // Points into the map, so it stays valid while messages of other names are added.
    return it == messages.end() ? nullptr : &it->second;
}

bool VantorInterface::setClasses (VantorKindSet kinds, const std::string& messageName, std::size_t argumentIndex, ArgumentsOf which)
{
    auto it = messages.find (messageName);
    const bool ofReply = which == ArgumentsOf::reply;
    if (it == messages.end() || (ofReply && ! it->second.hasReply))
        return false;

    auto& arguments = ofReply ? it->second.replyArguments : it->second.arguments;
    if (argumentIndex >= arguments.size())
        return false;

    auto& a = arguments[argumentIndex];
    if (a.kind != VantorValue::Kind::array && a.kind != VantorValue::Kind::map)
        return false;

    // Replaces the earlier set rather than adding to it; an empty set brings memberKind back into
    // force.
    a.nestedKinds = kinds;
    return true;
}

std::optional<std::string> VantorInterface::check (const Message& message, const VantorValueList& arguments, ArgumentsOf which) const
{
    const auto& specs = which == ArgumentsOf::reply ? message.replyArguments : message.arguments;
    // The count must match exactly, which also keeps the index below in range: a nullable argument
    // is sent as nil, not left out.
    if (arguments.size() != specs.size())
        return std::string ("takes ") + std::to_string (specs.size()) + " argument(s), got " + std::to_string (arguments.size());

    for (std::size_t i = 0; i < specs.size(); ++i)
        if (auto e = checkArgument (arguments[i], specs[i], "argument " + std::to_string (i)))
            return e;

    return std::nullopt;
}
