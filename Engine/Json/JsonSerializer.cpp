/*
 * Converts between the document model (FJsonValue, FJsonObject, FJsonArray) and JSON text. Writing
 * walks the model recursively through FPrinter, which appends to one output string and uses
 * QuoteString and FormatNumber for the leaves. Reading feeds nlohmann's SAX parser into FBuilder,
 * which keeps a stack of open containers and attaches each finished value to the innermost one, or
 * makes it the root. Both Deserialize overloads leave Out untouched when they fail.
 */
#include "JsonSerializer.h"

#include "StringUtils.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace
{
// Deeper documents are refused so that parsing outside input cannot exhaust the stack.
constexpr size_t MaxDepth = 512;

// Appends to Out as it walks the model. In pretty mode each member or element goes on its own
// line, indented one tab per depth, with CRLF line ends; {"a":1} prints as "{", CRLF, tab, "\"a\":
// 1", CRLF, "}".
class FPrinter
{
public:
    explicit FPrinter(bool bInPretty) : bPretty(bInPretty) {}

    void Value(const FJsonValue& Value, int Depth)
    {
        switch (Value.Type())
        {
        case EJson::String:
            Out += FJsonSerializer::QuoteString(Value.AsString());
            break;
        case EJson::Number:
            Out += FJsonSerializer::FormatNumber(Value.AsNumber());
            break;
        case EJson::Boolean:
            Out += Value.AsBool() ? "true" : "false";
            break;
        case EJson::Array:
            Array(Value.AsArray(), Depth);
            break;
        case EJson::Object:
            Object(*Value.AsObject(), Depth);
            break;
        default:
            Out += "null";
            break;
        }
    }

    void Object(const FJsonObject& Object, int Depth)
    {
        Out += '{';
        bool bFirst = true;
        for (const auto& [Key, Field] : Object.Values())
        {
            Separator(bFirst, Depth + 1);
            Out += FJsonSerializer::QuoteString(Key);
            Out += bPretty ? ": " : ":";
            Value(*Field, Depth + 1);
        }
        // bFirst still true means no member was written, so an empty object prints as "{}" with no
        // line break even in pretty mode.
        Close(bFirst, Depth, '}');
    }

    void Array(const FJsonArray& Array, int Depth)
    {
        Out += '[';
        bool bFirst = true;
        for (const FJsonValuePtr& Element : Array)
        {
            Separator(bFirst, Depth + 1);
            // A null element pointer is written as JSON null rather than skipped, so later indices
            // keep their positions.
            if (Element)
            {
                Value(*Element, Depth + 1);
            }
            else
            {
                Out += "null";
            }
        }
        Close(bFirst, Depth, ']');
    }

    FString Out;

private:
    // The comma goes before the line break, so pretty lines end with a comma instead of starting
    // with one.
    void Separator(bool& bFirst, int Depth)
    {
        if (!bFirst)
        {
            Out += ',';
        }
        bFirst = false;
        NewLine(Depth);
    }

    void Close(bool bEmpty, int Depth, char Bracket)
    {
        if (!bEmpty)
        {
            NewLine(Depth);
        }
        Out += Bracket;
    }

    void NewLine(int Depth)
    {
        if (bPretty)
        {
            Out += "\r\n";
            Out.append(static_cast<size_t>(Depth), '\t');
        }
    }

    bool bPretty;
};

// Builds the document model straight from the parser's events.
class FBuilder : public nlohmann::json_sax<nlohmann::json>
{
public:
    // Each handler returns whether parsing may go on; a false from any of them stops the parse,
    // and sax_parse then returns false.
    bool null() override { return Add(FJsonValue::MakeNull()); }
    bool boolean(bool Value) override { return Add(FJsonValue::MakeBool(Value)); }
    // Integers become doubles, so ones larger in size than 2^53 may lose precision.
    bool number_integer(number_integer_t Value) override
    {
        return Add(FJsonValue::MakeNumber(static_cast<double>(Value)));
    }
    bool number_unsigned(number_unsigned_t Value) override
    {
        return Add(FJsonValue::MakeNumber(static_cast<double>(Value)));
    }
    bool number_float(number_float_t Value, const string_t&) override
    {
        return Add(FJsonValue::MakeNumber(Value));
    }
    bool string(string_t& Value) override { return Add(FJsonValue::MakeString(std::move(Value))); }
    // The model has no binary value, so binary input ends the parse.
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override
    {
        // An object is held by pointer, so it is attached to its parent at once and filled later
        // through Stack. The depth check comes after attaching: with 512 containers open, the next
        // one fails the parse.
        FJsonObjectPtr Object = FJsonObject::Make();
        if (!Add(FJsonValue::MakeObject(Object)) || Stack.size() >= MaxDepth)
        {
            return false;
        }
        Stack.push_back({Object, nullptr, {}});
        return true;
    }
    // The key waits on the innermost frame until its value arrives through Add; the parser reports
    // keys only inside an object, so that frame is an object frame.
    bool key(string_t& Key) override
    {
        Stack.back().PendingKey = std::move(Key);
        return true;
    }
    bool end_object() override
    {
        Stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        auto Array = std::make_shared<FJsonArray>();
        // Arrays are values held by copy; build in place and attach on close.
        if (Stack.size() >= MaxDepth)
        {
            return false;
        }
        Stack.push_back({nullptr, Array, {}});
        return true;
    }
    bool end_array() override
    {
        // The finished array is moved out before its frame is popped, then attached to the new
        // innermost container or made the root.
        FJsonArray Array = std::move(*Stack.back().Array);
        Stack.pop_back();
        return Add(FJsonValue::MakeArray(std::move(Array)));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        return false;
    }

    FJsonValuePtr Root;

private:
    // Exactly one of Object and Array is set: object frames take values under PendingKey, array
    // frames by appending.
    struct FFrame
    {
        FJsonObjectPtr Object;
        std::shared_ptr<FJsonArray> Array;
        FString PendingKey;
    };

    bool Add(FJsonValuePtr Value)
    {
        if (Stack.empty())
        {
            Root = std::move(Value);
            return true;
        }
        FFrame& Top = Stack.back();
        if (Top.Object)
        {
            Top.Object->SetField(Top.PendingKey, std::move(Value));
        }
        else
        {
            Top.Array->push_back(std::move(Value));
        }
        return true;
    }

    std::vector<FFrame> Stack;
};
} // namespace

namespace FJsonSerializer
{
FString Serialize(const FJsonObject& Object, bool bPretty)
{
    FPrinter Printer(bPretty);
    Printer.Object(Object, 0);
    return Printer.Out;
}

FString Serialize(const FJsonValue& Value, bool bPretty)
{
    FPrinter Printer(bPretty);
    Printer.Value(Value, 0);
    return Printer.Out;
}

bool Deserialize(std::string_view Text, FJsonValuePtr& Out)
{
    FBuilder Builder;
    // The final true makes the parse strict, so any text after the first complete value is an
    // error.
    const bool bOk = nlohmann::json::sax_parse(Text.begin(), Text.end(), &Builder,
                                               nlohmann::json::input_format_t::json, true);
    // Root is still null when the parse stopped before any value was added.
    if (!bOk || !Builder.Root)
    {
        return false;
    }
    Out = std::move(Builder.Root);
    return true;
}

bool Deserialize(std::string_view Text, FJsonObjectPtr& Out)
{
    FJsonValuePtr Value;
    FJsonObjectPtr Object;
    // Text that parses but whose top level is not an object, such as "[1]", fails here.
    if (!Deserialize(Text, Value) || !Value->TryGetObject(Object))
    {
        return false;
    }
    Out = std::move(Object);
    return true;
}

FString QuoteString(std::string_view Text)
{
    FString Out;
    Out.reserve(Text.size() + 2);
    Out += '"';
    for (const char C : Text)
    {
        switch (C)
        {
        case '"':
            Out += "\\\"";
            break;
        case '\\':
            Out += "\\\\";
            break;
        case '\b':
            Out += "\\b";
            break;
        case '\f':
            Out += "\\f";
            break;
        case '\n':
            Out += "\\n";
            break;
        case '\r':
            Out += "\\r";
            break;
        case '\t':
            Out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(C) < 0x20)
            {
                Out += FStringUtils::Printf("\\u%04x", static_cast<unsigned>(C));
            }
            else
            {
                Out += C;
            }
        }
    }
    Out += '"';
    return Out;
}

FString FormatNumber(double Value)
{
    // JSON has no spelling for infinities or NaN.
    if (!std::isfinite(Value))
    {
        return "null";
    }
    // Negative zero (an underflow such as -1e-400 reads as one) prints as "0": the reader
    // takes "-0" for an integer 0, so "-0" would not read back as what was printed.
    if (Value == 0.0)
    {
        return "0";
    }
    // Seventeen significant digits let any finite double read back as the same value: 0.1 prints
    // as 0.10000000000000001 and 3.0 as 3.
    return FStringUtils::Printf("%.17g", Value);
}
} // namespace FJsonSerializer
