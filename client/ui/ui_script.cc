/*
 * Publishes the widget classes to a card's scripts as constructors under `UI`, with accessors and
 * functions that read and change the native widget. PublishWidgets builds a Template per class,
 * which starts with the properties shared by all of them, and binds the resulting function. When
 * script code calls `new`, Construct makes the widget and UIBase::Attach ties it to the object;
 * later accesses go through Receiver, which finds the widget again and checks its class.
 */
#include "client/ui/ui_script.h"

#include <memory>
#include <set>
#include <string>

#include "client/script/script_environment.h"
#include "client/ui/ui_widgets.h"
#include "network/logger.h"
#include "network/text.h"

namespace {

using Info = v8::FunctionCallbackInfo<v8::Value>;

v8::Local<v8::String> Name(v8::Isolate* isolate, const char* name) {
  return v8::String::NewFromUtf8(isolate, name).ToLocalChecked();
}

void ThrowTypeError(v8::Isolate* isolate, const char* message) {
  isolate->ThrowException(v8::Exception::TypeError(Name(isolate, message)));
}

// The widget behind the receiver, of the wanted class; a TypeError for
// anything else (a plain object, a widget of another class).
template <typename Widget>
std::shared_ptr<Widget> Receiver(const Info& info) {
  // After an empty result an exception is pending, so callers do nothing more and return to the
  // script.
  std::shared_ptr<Widget> widget = std::dynamic_pointer_cast<Widget>(UIBase::FromValue(info.This()));
  if (!widget) ThrowTypeError(info.GetIsolate(), "Illegal invocation: not a widget of this kind");
  return widget;
}

// Follows the script's own int32 conversion: 3.9 gives 3, "12" gives 12, NaN gives 0. A missing
// argument and a failed conversion give 0 too.
int32_t ToInt(const Info& info) {
  if (info.Length() < 1) return 0;
  return info[0]->Int32Value(info.GetIsolate()->GetCurrentContext()).FromMaybe(0);
}

template <typename Widget, int Widget::*Member>
void GetInt(const Info& info) {
  // The member is a template argument because the engine takes a plain function pointer, which
  // cannot carry the field it serves; each field gets its own instance of the function.
  if (auto widget = Receiver<Widget>(info)) info.GetReturnValue().Set((*widget).*Member);
}

template <typename Widget, int Widget::*Member>
void SetInt(const Info& info) {
  if (auto widget = Receiver<Widget>(info)) (*widget).*Member = ToInt(info);
}

template <int DragResize::*Member>
void GetBound(const Info& info) {
  // The size bounds live in the board's `grab`, one level deeper than the members GetInt can name.
  if (auto board = Receiver<UIBoard>(info)) info.GetReturnValue().Set(board->grab.*Member);
}

template <int DragResize::*Member>
void SetBound(const Info& info) {
  if (auto board = Receiver<UIBoard>(info)) board->grab.*Member = ToInt(info);
}

void GetVisible(const Info& info) {
  if (auto widget = Receiver<UIBase>(info)) info.GetReturnValue().Set(widget->visible);
}

void SetVisible(const Info& info) {
  if (auto widget = Receiver<UIBase>(info)) {
    // Script truth rules apply: the text "false" makes the widget visible, while 0 and null hide
    // it.
    widget->visible = info.Length() > 0 && info[0]->BooleanValue(info.GetIsolate());
  }
}

void GetOnclick(const Info& info) {
  if (auto widget = Receiver<UIBase>(info)) info.GetReturnValue().Set(widget->onclick());
}

void SetOnclick(const Info& info) {
  if (auto widget = Receiver<UIBase>(info)) {
    if (info.Length() > 0) widget->set_onclick(info[0]);
  }
}

// addChild, removeChild, addItem, removeItem: always the receiver back.
template <typename Widget, bool (Widget::*Operation)(v8::Local<v8::Value>)>
void TreeFunction(const Info& info) {
  if (auto widget = Receiver<Widget>(info)) {
    // The operation's result is dropped, so a refused addition goes unreported, and the returned
    // receiver lets scripts chain calls.
    if (info.Length() > 0) ((*widget).*Operation)(info[0]);
    info.GetReturnValue().Set(info.This());
  }
}

void Parent(const Info& info) {
  if (auto widget = Receiver<UIBase>(info)) info.GetReturnValue().Set(widget->ParentObject());
}

// The first argument as a wide string; false when converting it threw.
bool ArgumentText(const Info& info, std::wstring* text) {
  v8::Isolate* isolate = info.GetIsolate();
  // A missing argument becomes the text "undefined", as in script. ToString may run script code
  // and throw; the exception then stays pending and the caller must return without using `text`.
  v8::Local<v8::Value> value = info.Length() > 0 ? info[0] : v8::Undefined(isolate).As<v8::Value>();
  v8::Local<v8::String> string;
  if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&string)) return false;
  v8::String::Utf8Value utf8(isolate, string);
  *text = Utf8ToWide(std::string(*utf8, utf8.length()));
  return true;
}

void GetText(const Info& info) {
  if (auto label = Receiver<UILabel>(info)) {
    info.GetReturnValue().Set(v8::String::NewFromUtf8(info.GetIsolate(),
                                                      WideToUtf8(label->text()).c_str())
                                  .ToLocalChecked());
  }
}

void SetText(const Info& info) {
  std::wstring text;
  if (auto label = Receiver<UILabel>(info)) {
    if (ArgumentText(info, &text)) label->SetText(text);
  }
}

void GetEllipsis(const Info& info) {
  if (auto label = Receiver<UILabel>(info)) info.GetReturnValue().Set(label->ellipsis);
}

void SetEllipsis(const Info& info) {
  // Without an argument the setting stays, whereas SetVisible would store false.
  if (auto label = Receiver<UILabel>(info); label && info.Length() > 0) {
    label->ellipsis = info[0]->BooleanValue(info.GetIsolate());
  }
}

template <UILabel::Color UILabel::*Member>
void GetColor(const Info& info) {
  if (auto label = Receiver<UILabel>(info)) {
    info.GetReturnValue().Set(
        Name(info.GetIsolate(), UILabel::FormatColor((*label).*Member).c_str()));
  }
}

// The properties of one card already warned about, so a card that sets a
// bad colour every frame logs it once.
struct ColorWarnings : ScriptEnvironment::Attachment {
  std::set<std::string> properties;
};
// Its address identifies the attachment; the value plays no part.
const char kColorWarningsKey = 0;

void WarnColor(v8::Isolate* isolate, const char* property, const std::wstring& text) {
  ScriptEnvironment* environment = ScriptEnvironment::FromIsolate(isolate);
  if (!environment) return;
  auto* warnings = static_cast<ColorWarnings*>(environment->GetAttachment(&kColorWarningsKey));
  if (!warnings) {
    auto made = std::make_unique<ColorWarnings>();
    // The pointer is taken before ownership moves to the environment, which keeps the set for as
    // long as the card's environment lives.
    warnings = made.get();
    environment->SetAttachment(&kColorWarningsKey, std::move(made));
  }
  // insert reports false for a name already there, so one card logs at most two such lines, for
  // color and bgcolor.
  if (!warnings->properties.insert(property).second) return;
  Logger::Error("Warning: card \"%s\": label.%s = \"%s\" is not a colour (#RRGGBB or #RRGGBBAA); "
                "it keeps its colour",
                LogText(environment->name()), property, LogText(WideToUtf8(text)));
}

template <UILabel::Color UILabel::*Member>
void SetColor(const Info& info) {
  if (auto label = Receiver<UILabel>(info)) {
    std::wstring text;
    // A conversion that threw leaves the colour alone and logs nothing; text that converts but is
    // no colour keeps it too, with a warning the first time.
    if (!ArgumentText(info, &text)) return;
    if (const auto color = UILabel::ReadColor(text)) {
      (*label).*Member = *color;
    } else {
      WarnColor(info.GetIsolate(), Member == &UILabel::color ? "color" : "bgcolor", text);
    }
  }
}

void GetScrollY(const Info& info) {
  if (auto list = Receiver<UIList>(info)) info.GetReturnValue().Set(list->scroll);
}

void SetScrollY(const Info& info) {
  if (auto list = Receiver<UIList>(info)) {
    // The request is kept apart from `scroll`, which the getter reads, so a script reading back at
    // once still sees the old position. Negative requests are dropped.
    const int request = ToInt(info);
    if (request >= 0) list->scroll_request = request;
  }
}

template <typename Widget>
void Construct(const Info& info) {
  // Called without `new`, the receiver need not be an object made from the widget template, and
  // Attach would write to fields it does not have.
  if (!info.IsConstructCall() || info.This()->InternalFieldCount() != 2) {
    ThrowTypeError(info.GetIsolate(), "Widget constructors must be called with new");
    return;
  }
  UIBase::Attach(info.This(), std::make_shared<Widget>());
  info.GetReturnValue().Set(info.This());
}

class Template {
 public:
  Template(v8::Isolate* isolate, v8::FunctionCallback constructor, const char* class_name)
      : isolate_(isolate), function_(v8::FunctionTemplate::New(isolate, constructor)) {
    function_->SetClassName(Name(isolate, class_name));
    instance_ = function_->InstanceTemplate();
    // Attach and FromValue rely on these two fields, one for the shared pointer and one for the
    // tag.
    instance_->SetInternalFieldCount(2);
    // The layout numbers are members of UISuper, so one pair of functions per field serves all the
    // widget classes.
    Accessor("width", GetInt<UISuper, &UISuper::width>, SetInt<UISuper, &UISuper::width>);
    Accessor("height", GetInt<UISuper, &UISuper::height>, SetInt<UISuper, &UISuper::height>);
    Accessor("top", GetInt<UISuper, &UISuper::top>, SetInt<UISuper, &UISuper::top>);
    Accessor("left", GetInt<UISuper, &UISuper::left>, SetInt<UISuper, &UISuper::left>);
    Accessor("bottom", GetInt<UISuper, &UISuper::bottom>, SetInt<UISuper, &UISuper::bottom>);
    Accessor("right", GetInt<UISuper, &UISuper::right>, SetInt<UISuper, &UISuper::right>);
    Accessor("docking", GetInt<UISuper, &UISuper::docking>, SetInt<UISuper, &UISuper::docking>);
    Accessor("visible", GetVisible, SetVisible);
    Accessor("onclick", GetOnclick, SetOnclick);
    Function("addChild", TreeFunction<UIBase, &UIBase::AddChild>);
    Function("removeChild", TreeFunction<UIBase, &UIBase::RemoveChild>);
    Function("parent", Parent);
  }

  Template& Accessor(const char* name, v8::FunctionCallback getter, v8::FunctionCallback setter) {
    // A script can take a getter or setter off one object and call it on another, which is why the
    // callbacks check their receiver instead of relying on where they were installed.
    instance_->SetAccessorProperty(Name(isolate_, name), v8::FunctionTemplate::New(isolate_, getter),
                                   v8::FunctionTemplate::New(isolate_, setter));
    return *this;
  }
  Template& Function(const char* name, v8::FunctionCallback function) {
    instance_->Set(Name(isolate_, name), v8::FunctionTemplate::New(isolate_, function));
    return *this;
  }
  // Properties have to be added before this call, since V8 does not allow changes to a template
  // once it has been instantiated.
  v8::Local<v8::Function> Make(v8::Local<v8::Context> context) {
    return function_->GetFunction(context).ToLocalChecked();
  }

 private:
  v8::Isolate* isolate_;
  v8::Local<v8::FunctionTemplate> function_;
  v8::Local<v8::ObjectTemplate> instance_;
};

}  // namespace

void PublishWidgets(ScriptEnvironment& environment) {
  environment.Execute([&environment](v8::Local<v8::Context> context) {
    v8::Isolate* isolate = context->GetIsolate();
    v8::HandleScope scope(isolate);
    // Scripts can neither reassign nor delete the constructors bound with these attributes.
    const auto read_only = static_cast<v8::PropertyAttribute>(v8::ReadOnly | v8::DontDelete);

    Template board(isolate, Construct<UIBoard>, "Board");
    board.Accessor("max_width", GetBound<&DragResize::max_width>, SetBound<&DragResize::max_width>)
        .Accessor("min_width", GetBound<&DragResize::min_width>, SetBound<&DragResize::min_width>)
        .Accessor("max_height", GetBound<&DragResize::max_height>,
                  SetBound<&DragResize::max_height>)
        .Accessor("min_height", GetBound<&DragResize::min_height>,
                  SetBound<&DragResize::min_height>);
    environment.BindValue(board.Make(context), "UI._Board", read_only);

    Template button(isolate, Construct<UIButton>, "Button");
    environment.BindValue(button.Make(context), "UI._Button", read_only);

    Template group(isolate, Construct<UIGroup>, "Group");
    environment.BindValue(group.Make(context), "UI._Group", read_only);

    Template label(isolate, Construct<UILabel>, "Label");
    label.Accessor("text", GetText, SetText)
        .Accessor("color", GetColor<&UILabel::color>, SetColor<&UILabel::color>)
        .Accessor("bgcolor", GetColor<&UILabel::bgcolor>, SetColor<&UILabel::bgcolor>)
        .Accessor("ellipsis", GetEllipsis, SetEllipsis);
    environment.BindValue(label.Make(context), "UI._Label", read_only);

    Template list(isolate, Construct<UIList>, "List");
    // The shared `addChild` stays available beside these, so a list takes items as well as
    // children, through separate operations.
    list.Function("addItem", TreeFunction<UIList, &UIList::AddItem>)
        .Function("removeItem", TreeFunction<UIList, &UIList::RemoveItem>)
        .Accessor("scroll_y", GetScrollY, SetScrollY);
    environment.BindValue(list.Make(context), "UI._List", read_only);

    // Plain integers, since `docking` goes through GetInt and SetInt like any other number.
    environment.BindInteger(UISuper::kDockingTop, "UI.DOCKING_TOP");
    environment.BindInteger(UISuper::kDockingLeft, "UI.DOCKING_LEFT");
    environment.BindInteger(UISuper::kDockingRight, "UI.DOCKING_RIGHT");
    environment.BindInteger(UISuper::kDockingBottom, "UI.DOCKING_BOTTOM");
  });
}
