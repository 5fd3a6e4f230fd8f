// The tree node that card scripts build. A script widget object carries, in
// its first internal field, a heap-allocated shared pointer to its widget; a
// weak callback deletes it once the engine collects the object.
//
// The parent, the children, a list's items and `onclick` are kept as hidden
// properties of the script object rather than as persistent handles, so the
// collector sees through them: a tree that nothing references any more is
// collected as a whole (persistent handles both ways would keep every tree
// alive for the life of the card). A widget whose script object is gone keeps
// working natively, without parent, children or onclick; native holders that
// need the subtree take the widget through Retain.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <v8.h>

#include "client/ui/ui_super.h"

struct InputSnapshot;

class UIBase : public UISuper {
 public:
  // Deepest tree addChild and addItem build; deeper additions are refused.
  static constexpr int kMaxDepth = 256;

  ~UIBase() override;

  // Against the parent's drawn rectangle, or the screen without a parent.
  void UpdateLayout() override;
  virtual void ProcessInput(InputSnapshot* input) = 0;
  virtual void Update() = 0;
  virtual void Draw() = 0;

  // The parent first, then this widget takes the next z-order serial.
  void BringToFront();

  // The widget of a script widget object; empty for anything else.
  static std::shared_ptr<UIBase> FromValue(v8::Local<v8::Value> value);
  // Wraps a new widget into a new script object of `object` (made from a
  // widget template) and arranges its collection.
  static void Attach(v8::Local<v8::Object> object, const std::shared_ptr<UIBase>& widget);

  // A pointer that, while any copy of it lives, also keeps the widget's
  // script object and so its whole subtree from being collected: for native
  // holders such as the speech balloons. Native widgets come back as given.
  static std::shared_ptr<UIBase> Retain(const std::shared_ptr<UIBase>& widget);

  // The script object; empty for native widgets and once it was collected.
  v8::Local<v8::Object> object() const;
  v8::Isolate* isolate() const { return isolate_; }
  std::shared_ptr<UIBase> parent() const;
  std::vector<std::shared_ptr<UIBase>> children() const { return Members(kChildren); }

  // The tree operations of the script functions. `w` is a script value; they
  // change nothing for non-widgets, the receiver itself, and additions that
  // would make a cycle or pass kMaxDepth.
  bool AddChild(v8::Local<v8::Value> w) { return AddMember(kChildren, w); }
  bool RemoveChild(v8::Local<v8::Value> w) { return RemoveMember(kChildren, w); }
  v8::Local<v8::Value> ParentObject() const;
  v8::Local<v8::Value> onclick() const;
  void set_onclick(v8::Local<v8::Value> value);

  // Runs `work` inside the widget's script environment (its lock and
  // context), which walking a script-made tree needs; native widgets run it
  // directly. For native callers such as the speech balloons.
  void RunInScript(const std::function<void()>& work);

  // Drops every engine handle; the widget lives on natively. Used when the
  // isolate goes away before the widget does.
  void DetachFromScript();

 protected:
  // The parent's drawn rectangle, or the screen.
  void ParentArea(int* px, int* py, int* pw, int* ph) const;

  enum MemberList { kChildren, kItems };

  std::vector<std::shared_ptr<UIBase>> Members(MemberList list) const;
  bool AddMember(MemberList list, v8::Local<v8::Value> w);
  bool RemoveMember(MemberList list, v8::Local<v8::Value> w);

  void ProcessChildrenInput(InputSnapshot* input);
  void UpdateChildren();
  void DrawChildren();

 private:
  v8::Local<v8::Value> GetHidden(const char* key) const;
  void SetHidden(const char* key, v8::Local<v8::Value> value);
  // Whether `target` is this widget or lies below it.
  bool Reaches(const UIBase* target) const;
  // Levels below this widget (0 for a leaf).
  int Height() const;
  int Depth() const;

  v8::Isolate* isolate_ = nullptr;
  v8::Global<v8::Object> object_;  // weak
};
