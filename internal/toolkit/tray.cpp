/*
 * Shows the app in the desktop's tray over D-Bus, answering for a StatusNotifierItem and for its
 * menu. NewTray opens a connection of its own and hands it to SniTray, whose thread registers the
 * item and then reads, dispatches and sends. The setters change state_ under mu_ and queue a
 * signal; the desktop then calls back for the new values, and Handle answers from a copy. A click
 * travels the other way: Clicked finds the item's action and gives it to post_ instead of running
 * it on the tray's thread.
 */
#include "internal/toolkit/tray.h"

#include <dbus/dbus.h>
#include <stb_image.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/platform/desktop_notify.h"

namespace davevizida::toolkit {

namespace {

// Register passes a bus name without a path, and watchers then look for the item at this path. The
// menu's path needs no such agreement, as the item gives it in its Menu property.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The answer to Introspect. The names and type signatures have to agree with what ItemProperty,
// MenuProperty and Handle write; nothing compares them, so change both together.
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
  <signal name="NewIcon"/><signal name="NewToolTip"/><signal name="NewTitle"/>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/><arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
  <method name="GetGroupProperties"><arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/></method>
  <method name="GetProperty"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/><arg type="u" direction="in"/></method>
  <method name="EventGroup"><arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
  <method name="AboutToShowGroup"><arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/></method>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
 </interface>
</node>)xml";

// Appending to a message; every call returns whether libdbus had memory.
struct Writer {
  // Borrowed from the caller; it has to outlive the writer.
  DBusMessageIter* it;
  // Once false it stays false and later appends are skipped, so a caller can write a whole message
  // and look once at the end.
  bool ok = true;

  void Str(const std::string& s) {
    // libdbus demands valid UTF-8 in a string, hence the pass through BusText. t keeps the bytes
    // alive while p points at them, and libdbus wants the address of that pointer.
    std::string t = platform::BusText(s);
    const char* p = t.c_str();
    ok = ok && dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
  }
  void Path(const char* p) {
    ok = ok && dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &p);
  }
  void Int(int32_t v) { ok = ok && dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &v); }
  void Uint(uint32_t v) { ok = ok && dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &v); }
  void Bool(bool b) {
    // libdbus reads a boolean as a four-byte dbus_bool_t, so the address of a C++ bool would not
    // do.
    dbus_bool_t v = b;
    ok = ok && dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &v);
  }
  template <class Fn>
  void Open(int type, const char* sig, Fn fn) {
    // fn writes the contents through a writer on the inner iterator; the outer one must not be
    // used until the container is closed. If fn fails, the close is skipped and the failure passes
    // up through ok to Reply, which drops the half-built message. Structs and dict entries take a
    // null sig, arrays and variants the type of their contents.
    DBusMessageIter sub;
    if (!(ok = ok && dbus_message_iter_open_container(it, type, sig, &sub))) return;
    Writer w{&sub};
    fn(w);
    ok = w.ok && dbus_message_iter_close_container(it, &sub);
  }
  template <class Fn>
  void Variant(const char* sig, Fn fn) {
    Open(DBUS_TYPE_VARIANT, sig, fn);
  }
  template <class Fn>
  void Entry(const std::string& key, const char* sig, Fn fn) {
    // One pair of an a{sv} map: the key, then its value wrapped in a variant.
    Open(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& e) {
      e.Str(key);
      e.Variant(sig, fn);
    });
  }
};

// Takes over conn, which has to be private to it because the destructor closes it. The
// registration calls and the bus callbacks run on thread_, while the setters run on their caller's
// thread; mu_ guards the state that both sides use.
class SniTray : public Tray {
 public:
  SniTray(DBusConnection* conn, std::string id, std::string title,
          std::function<void(std::function<void()>)> post, logging::Logger log)
      : conn_(conn),
        id_(std::move(id)),
        title_(std::move(title)),
        post_(std::move(post)),
        log_(std::move(log)) {
    // For process 4242 this is org.kde.StatusNotifierItem-4242-1, so two running copies of the app
    // do not compete for a name.
    service_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_request_name(conn_, service_.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    dbus_error_free(&err);
    // Both paths share one handler, which tells the item from the menu by the path in the message.
    // The object itself is the callback's data, so it must stay at its address while the
    // connection is open.
    static const DBusObjectPathVTable vtable = {
        nullptr, &SniTray::OnMessage, nullptr, nullptr, nullptr, nullptr};
    dbus_connection_register_object_path(conn_, kItemPath, &vtable, this);
    dbus_connection_register_object_path(conn_, kMenuPath, &vtable, this);
    // The bus delivers these broadcast signals only to connections that ask for them, so OnSignal
    // depends on both rules. arg0 limits the first to changes of the watcher's own name. With a
    // null error the call does not wait for the bus to answer.
    dbus_bus_add_match(conn_,
                       "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                       "arg0='org.kde.StatusNotifierWatcher'",
                       nullptr);
    dbus_bus_add_match(conn_, "type='signal',interface='org.kde.StatusNotifierWatcher'", nullptr);
    dbus_connection_add_filter(conn_, &SniTray::OnSignal, this, nullptr);
    // Started last, since the loop may dispatch to the handlers and the filter above from its
    // first round.
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }

  ~SniTray() override {
    // The loop sees the request between rounds, normally within 100 ms; inside Register it may
    // first have to sit out calls of up to 3 s each.
    thread_.request_stop();
    thread_.join();
    // Only after the join, because the loop uses the connection until it ends. libdbus requires a
    // private connection to be closed before its last reference goes.
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }

  void SetSystemTrayMenu(const Menu& menu) override {
    uint32_t revision;
    {
      base::MutexLock lock(mu_);
      state_.menu = menu;
      // Raised under the same lock that changes the menu, so a copy cannot pair a new menu with an
      // old number. The count starts at 1, so the first menu set is revision 2.
      revision = ++state_.revision;
    }
    DBusMessage* sig = dbus_message_new_signal(kMenuPath, kMenuInterface, "LayoutUpdated");
    if (sig == nullptr) return;
    DBusMessageIter it;
    dbus_message_iter_init_append(sig, &it);
    Writer w{&it};
    w.Uint(revision);
    // The parent whose layout changed: 0 is the root, so the desktop reads the whole menu again.
    w.Int(0);
    Send(sig);
  }

  void SetSystemTrayIcon(std::vector<uint8_t> png) override {
    int w = 0, h = 0, n = 0;
    // The last argument makes stb_image give four bytes a pixel whatever the file holds; n
    // receives the file's own channel count and is not used.
    unsigned char* px = png.empty() ? nullptr
                                    : stbi_load_from_memory(
                                          png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
    // Empty or undecodable data leaves the former icon in place and sends no signal.
    if (px == nullptr) return;
    // Each factor is widened before the multiplication, which could overflow an int for a large
    // picture.
    std::vector<uint8_t> rgba(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    stbi_image_free(px);
    {
      // Size and pixels change under one lock, so a reader cannot get the bytes of one icon with
      // the measures of another.
      base::MutexLock lock(mu_);
      state_.iconW = w;
      state_.iconH = h;
      state_.icon = ARGB32(rgba);
    }
    Signal("NewIcon");
  }

  void SetSystemTrayTooltip(const std::string& text) override {
    {
      base::MutexLock lock(mu_);
      state_.tooltip = text;
    }
    Signal("NewToolTip");
  }

  // False until the thread has heard from the watcher that a host is there, so a call soon after
  // construction may give false on a desktop that has a tray.
  bool TrayUsable() override { return usable_.load(); }

 private:
  // Queues the message; the loop's next read and write (within its 100 ms)
  // sends it. No flush here: a flush from the UI thread waits for the bus
  // connection's I/O, which the loop takes back at once each round, and so
  // could hold the window and the tray for minutes.
  void Send(DBusMessage* msg) {
    // libdbus takes a reference of its own when it queues the message. Ours is given up here, so
    // callers must not touch msg after Send.
    dbus_connection_send(conn_, msg, nullptr);
    dbus_message_unref(msg);
  }
  void Signal(const char* name) {
    if (DBusMessage* sig = dbus_message_new_signal(kItemPath, kItemInterface, name)) Send(sig);
  }

  void Loop(std::stop_token stop) {
    Register();
    while (!stop.stop_requested()) {
      // Waits up to 100 ms for traffic, which bounds how late a stop is noticed. It gives false
      // once the connection is lost, and the thread then ends.
      if (!dbus_connection_read_write_dispatch(conn_, 100)) break;
    }
  }

  // Tells the watcher about the item and reads whether a host shows items.
  void Register() {
    DBusMessage* call = dbus_message_new_method_call(kWatcher, kWatcherPath, kWatcher,
                                                     "RegisterStatusNotifierItem");
    if (call == nullptr) return;
    const char* s = service_.c_str();
    dbus_message_append_args(call, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    // Blocks for up to 3 s, which is acceptable here because this runs on the tray's thread.
    // Without a watcher the reply is null. Success is not judged from it: ReadHostRegistered
    // settles whether the tray can be used.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, call, 3000, &err);
    dbus_message_unref(call);
    if (reply != nullptr) dbus_message_unref(reply);
    dbus_error_free(&err);
    ReadHostRegistered();
  }

  // A watcher can run with no host to draw the items, so having registered is not enough; this
  // asks the watcher for its property. A missing reply, a timeout or a value of another type
  // counts as no host.
  void ReadHostRegistered() {
    DBusMessage* call = dbus_message_new_method_call(kWatcher, kWatcherPath, kProperties, "Get");
    if (call == nullptr) return;
    const char* iface = kWatcher;
    const char* prop = "IsStatusNotifierHostRegistered";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop,
                             DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, call, 3000, &err);
    dbus_message_unref(call);
    bool usable = false;
    if (reply != nullptr) {
      DBusMessageIter it, v;
      // The answer is a boolean inside a variant. Both types are checked first because get_basic
      // writes whatever type it finds into the variable it is given.
      if (dbus_message_iter_init(reply, &it) &&
          dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &v);
        if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_BOOLEAN) {
          dbus_bool_t b = false;
          dbus_message_iter_get_basic(&v, &b);
          usable = b;
        }
      }
      dbus_message_unref(reply);
    }
    dbus_error_free(&err);
    usable_ = usable;
  }

  // A connection filter, so it sees each incoming message before the object handlers do, on the
  // tray's thread.
  static DBusHandlerResult OnSignal(DBusConnection*, DBusMessage* msg, void* data) {
    auto* self = static_cast<SniTray*>(data);
    if (dbus_message_is_signal(msg, "org.freedesktop.DBus", "NameOwnerChanged")) {
      const char *name = nullptr, *old = nullptr, *now = nullptr;
      if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old,
                                DBUS_TYPE_STRING, &now, DBUS_TYPE_INVALID) &&
          std::string(name) == kWatcher) {
        // An empty new owner means that the name was given up: the watcher has gone, and the tray
        // with it until another one comes.
        if (now != nullptr && *now != '\0') {
          self->Register();  // a new watcher knows nothing of us
        } else {
          self->usable_ = false;
        }
      }
    } else if (dbus_message_is_signal(msg, kWatcher, "StatusNotifierHostRegistered")) {
      self->usable_ = true;
    } else if (dbus_message_is_signal(msg, kWatcher, "StatusNotifierHostUnregistered")) {
      // Another host may remain, so the watcher is asked instead of taking the tray as gone.
      self->ReadHostRegistered();
    }
    // Returned also for signals acted on above, so that other handlers still get them.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  static DBusHandlerResult OnMessage(DBusConnection*, DBusMessage* msg, void* data) {
    return static_cast<SniTray*>(data)->Handle(msg);
  }

  // What the bus reads, copied out so that no lock is held while a message
  // is built.
  struct State {
    Menu menu;
    uint32_t revision = 1;
    std::string tooltip;
    std::vector<uint8_t> icon;
    int iconW = 0, iconH = 0;
  };
  // Copies the menu and the icon's pixels too; the lock is held for that copy and no longer.
  State Copy() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return state_;
  }

  // Appends the property as one variant whose signature matches the introspection text. An unknown
  // name appends nothing and clears ok, which Reply turns into an error.
  void ItemProperty(Writer& w, const std::string& name, const State& st) {
    if (name == "Category") {
      w.Variant("s", [&](Writer& v) { v.Str("ApplicationStatus"); });
    } else if (name == "Id") {
      w.Variant("s", [&](Writer& v) { v.Str(id_); });
    } else if (name == "Title") {
      w.Variant("s", [&](Writer& v) { v.Str(title_); });
    } else if (name == "Status") {
      w.Variant("s", [&](Writer& v) { v.Str("Active"); });
    } else if (name == "IconName") {
      w.Variant("s", [&](Writer& v) { v.Str(""); });
    } else if (name == "IconPixmap") {
      w.Variant("a(iiay)", [&](Writer& v) { Pixmaps(v, st); });
    } else if (name == "ToolTip") {
      w.Variant("(sa(iiay)ss)", [&](Writer& v) {
        // The signature fixes the order: icon name, pictures, title, then text. The app's title
        // serves as the heading and the tooltip as the text below it.
        v.Open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& s) {
          s.Str("");
          s.Open(DBUS_TYPE_ARRAY, "(iiay)", [](Writer&) {});
          s.Str(title_);
          s.Str(st.tooltip);
        });
      });
    } else if (name == "ItemIsMenu") {
      // Tells the desktop to open the menu on a plain click instead of calling Activate, which
      // Handle answers without doing anything.
      w.Variant("b", [&](Writer& v) { v.Bool(true); });
    } else if (name == "Menu") {
      w.Variant("o", [&](Writer& v) { v.Path(kMenuPath); });
    } else {
      w.ok = false;
    }
  }

  static void Pixmaps(Writer& v, const State& st) {
    v.Open(DBUS_TYPE_ARRAY, "(iiay)", [&](Writer& a) {
      // Before an icon is set the property is a valid array with no pictures in it.
      if (st.icon.empty()) return;
      a.Open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& s) {
        s.Int(st.iconW);
        s.Int(st.iconH);
        s.Open(DBUS_TYPE_ARRAY, "y", [&](Writer& bytes) {
          const uint8_t* p = st.icon.data();
          // Appends all the bytes in one call. The count is in elements, so a 2 by 2 icon gives
          // 16.
          bytes.ok =
              bytes.ok && dbus_message_iter_append_fixed_array(bytes.it, DBUS_TYPE_BYTE, &p,
                                                               static_cast<int>(st.icon.size()));
        });
      });
    });
  }

  void MenuProperty(Writer& w, const std::string& name) {
    if (name == "Version") {
      w.Variant("u", [](Writer& v) { v.Uint(3); });
    } else if (name == "TextDirection") {
      w.Variant("s", [](Writer& v) { v.Str("ltr"); });
    } else if (name == "Status") {
      w.Variant("s", [](Writer& v) { v.Str("normal"); });
    } else if (name == "IconThemePath") {
      w.Variant("as", [](Writer& v) { v.Open(DBUS_TYPE_ARRAY, "s", [](Writer&) {}); });
    } else {
      w.ok = false;
    }
  }

  // The properties of menu item id (0 is the root).
  static void ItemProps(Writer& a, int id, const Menu& menu) {
    // Callers check that id lies between 0 and the number of items; nothing here does. Item ids
    // start at 1, so id 3 is Items[2].
    if (id == 0) {
      a.Entry("children-display", "s", [](Writer& v) { v.Str("submenu"); });
      if (!menu.Label.empty()) a.Entry("label", "s", [&](Writer& v) { v.Str(menu.Label); });
      return;
    }
    const MenuItem& m = menu.Items[static_cast<size_t>(id - 1)];
    if (m.IsSeparator) {
      a.Entry("type", "s", [](Writer& v) { v.Str("separator"); });
      return;
    }
    a.Entry("label", "s", [&](Writer& v) { v.Str(m.Label); });
    a.Entry("enabled", "b", [&](Writer& v) { v.Bool(!m.Disabled); });
    a.Entry("visible", "b", [](Writer& v) { v.Bool(true); });
  }

  // Writes one node: its id, its properties and its children. The root lists the items, each
  // through a call with its own id, and those calls stop at the id test with no children, so the
  // depth is two. Each child is wrapped in a variant because a D-Bus signature cannot contain
  // itself.
  static void Layout(Writer& w, int id, const Menu& menu) {
    w.Open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& s) {
      s.Int(id);
      s.Open(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& a) { ItemProps(a, id, menu); });
      s.Open(DBUS_TYPE_ARRAY, "v", [&](Writer& children) {
        if (id != 0) return;
        for (size_t i = 0; i < menu.Items.size(); i++) {
          children.Variant("(ia{sv}av)",
                           [&](Writer& v) { Layout(v, static_cast<int>(i) + 1, menu); });
        }
      });
    });
  }

  // Builds and queues the answer to msg. fill runs before this returns, so it may capture the
  // caller's locals by reference. It can fail by returning false or by leaving ok false; either
  // way the partial reply is dropped and an error is sent instead. Both outcomes count as handled,
  // which keeps libdbus from adding an error of its own.
  DBusHandlerResult Reply(DBusMessage* msg, const std::function<bool(Writer&)>& fill) {
    DBusMessage* reply = dbus_message_new_method_return(msg);
    if (reply == nullptr) return DBUS_HANDLER_RESULT_NEED_MEMORY;
    DBusMessageIter it;
    dbus_message_iter_init_append(reply, &it);
    Writer w{&it};
    if (!fill(w) || !w.ok) {
      dbus_message_unref(reply);
      DBusMessage* err =
          dbus_message_new_error(msg, DBUS_ERROR_INVALID_ARGS, "unknown item or property");
      if (err != nullptr) Send(err);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    Send(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  bool ValidItem(int id) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // Id 0, the root, is valid, so a menu of three items accepts 0 to 3. The sign is tested first
    // because a negative id would become a huge number in the cast.
    return id >= 0 && static_cast<size_t>(id) <= state_.menu.Items.size();
  }

  // Answers one method call on the tray's thread. Introspection and properties come first, as both
  // paths have them; then the item's own methods are settled, and what remains belongs to the
  // menu. A call that nothing here matches goes back to libdbus, which replies that the method is
  // unknown.
  DBusHandlerResult Handle(DBusMessage* msg) {
    const char* path = dbus_message_get_path(msg);
    bool menu = path != nullptr && std::string(path) == kMenuPath;
    if (dbus_message_is_method_call(msg, "org.freedesktop.DBus.Introspectable", "Introspect")) {
      return Reply(msg, [](Writer& w) {
        w.Str(kIntrospection);
        return true;
      });
    }
    if (dbus_message_is_method_call(msg, kProperties, "Get")) {
      const char *iface = nullptr, *name = nullptr;
      if (!dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                                 DBUS_TYPE_INVALID))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
      // name points into msg, which stays alive until this handler returns, so only the state
      // needs copying.
      State st = Copy();
      return Reply(msg, [&](Writer& w) {
        if (menu) {
          MenuProperty(w, name);
        } else {
          ItemProperty(w, name, st);
        }
        return true;
      });
    }
    if (dbus_message_is_method_call(msg, kProperties, "GetAll")) {
      State st = Copy();
      return Reply(msg, [&](Writer& w) {
        w.Open(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& a) {
          auto names =
              menu ? std::vector<std::string>{"Version", "TextDirection", "Status", "IconThemePath"}
                   : std::vector<std::string>{"Category", "Id",         "Title",
                                              "Status",   "IconName",   "IconPixmap",
                                              "ToolTip",  "ItemIsMenu", "Menu"};
          for (const auto& n : names) {
            // Opened by hand instead of with Entry, because the property functions write the
            // variant themselves. A name in the list that they did not know would turn the whole
            // reply into an error.
            a.Open(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& e) {
              e.Str(n);
              if (menu) {
                MenuProperty(e, n);
              } else {
                ItemProperty(e, n, st);
              }
            });
          }
        });
        return true;
      });
    }
    if (!menu) {
      // Activate, SecondaryActivate, ContextMenu, Scroll: the menu is the
      // item's only face.
      if (dbus_message_has_interface(msg, kItemInterface))
        return Reply(msg, [](Writer&) { return true; });
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (dbus_message_is_method_call(msg, kMenuInterface, "GetLayout")) {
      // An absent or mistyped parent means the root. The call's other arguments, depth and
      // property names, are not read: the reply goes to full depth with all properties.
      dbus_int32_t parent = 0;
      DBusMessageIter it;
      if (dbus_message_iter_init(msg, &it) &&
          dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32)
        dbus_message_iter_get_basic(&it, &parent);
      return Reply(msg, [&](Writer& w) {
        State st = Copy();
        // Checked against the same copy that Layout indexes, so a menu set meanwhile cannot put
        // the id out of range.
        if (parent < 0 || static_cast<size_t>(parent) > st.menu.Items.size()) return false;
        w.Uint(st.revision);
        Layout(w, parent, st.menu);
        return true;
      });
    }
    if (dbus_message_is_method_call(msg, kMenuInterface, "GetGroupProperties")) {
      std::vector<int> ids;
      DBusMessageIter it, arr;
      if (dbus_message_iter_init(msg, &it) &&
          dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        dbus_message_iter_recurse(&it, &arr);
        // At the end of the array the type becomes invalid, which ends the loop.
        while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_INT32) {
          dbus_int32_t id = 0;
          dbus_message_iter_get_basic(&arr, &id);
          ids.push_back(id);
          dbus_message_iter_next(&arr);
        }
      }
      return Reply(msg, [&](Writer& w) {
        State st = Copy();
        w.Open(DBUS_TYPE_ARRAY, "(ia{sv})", [&](Writer& a) {
          for (int id : ids) {
            // Unknown ids are left out without failing the call: with three items, a request for 1
            // and 9 is answered for 1 alone.
            if (id < 0 || static_cast<size_t>(id) > st.menu.Items.size()) continue;
            a.Open(DBUS_TYPE_STRUCT, nullptr, [&](Writer& s) {
              s.Int(id);
              s.Open(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& p) { ItemProps(p, id, st.menu); });
            });
          }
        });
        return true;
      });
    }
    if (dbus_message_is_method_call(msg, kMenuInterface, "Event")) {
      // A message without a readable id keeps -1, which ValidItem refuses.
      dbus_int32_t id = -1;
      const char* event = "";
      DBusMessageIter it;
      if (dbus_message_iter_init(msg, &it) &&
          dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32) {
        dbus_message_iter_get_basic(&it, &id);
        if (dbus_message_iter_next(&it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING)
          dbus_message_iter_get_basic(&it, &event);
      }
      if (!ValidItem(id)) return Reply(msg, [](Writer&) { return false; });
      // Other events, such as hovering or opening, are acknowledged and have no effect.
      if (std::string(event) == "clicked") Clicked(id);
      return Reply(msg, [](Writer&) { return true; });
    }
    if (dbus_message_is_method_call(msg, kMenuInterface, "AboutToShow")) {
      return Reply(msg, [](Writer& w) {
        // False says that the layout need not be read again before showing; SetSystemTrayMenu
        // announces its changes by signal.
        w.Bool(false);
        return true;
      });
    }
    if (dbus_message_is_method_call(msg, kMenuInterface, "AboutToShowGroup")) {
      return Reply(msg, [](Writer& w) {
        w.Open(DBUS_TYPE_ARRAY, "i", [](Writer&) {});
        w.Open(DBUS_TYPE_ARRAY, "i", [](Writer&) {});
        return true;
      });
    }
    if (dbus_message_is_method_call(msg, kMenuInterface, "EventGroup")) {
      // Each (id, event, data, time); the clicks among them are run.
      DBusMessageIter it, arr, st;
      if (dbus_message_iter_init(msg, &it) &&
          dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        dbus_message_iter_recurse(&it, &arr);
        while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
          dbus_message_iter_recurse(&arr, &st);
          // Set afresh for each entry, so a malformed one cannot inherit the id or event of the
          // one before. Its id stays -1 and the entry is passed over.
          dbus_int32_t id = -1;
          const char* event = "";
          if (dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_INT32) {
            dbus_message_iter_get_basic(&st, &id);
            if (dbus_message_iter_next(&st) &&
                dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_STRING)
              dbus_message_iter_get_basic(&st, &event);
          }
          if (ValidItem(id) && std::string(event) == "clicked") Clicked(id);
          dbus_message_iter_next(&arr);
        }
      }
      return Reply(msg, [](Writer& w) {
        w.Open(DBUS_TYPE_ARRAY, "i", [](Writer&) {});
        return true;
      });
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  void Clicked(int id) EXCLUDES(mu_) {
    std::function<void()> action;
    {
      base::MutexLock lock(mu_);
      // Tested again although callers used ValidItem, since the lock was released in between and a
      // shorter menu may have been set. The root is refused too, as it has no action.
      if (id <= 0 || static_cast<size_t>(id) > state_.menu.Items.size()) return;
      const MenuItem& m = state_.menu.Items[static_cast<size_t>(id - 1)];
      // The desktop may still report a click on an item that has just been disabled.
      if (m.Disabled || m.IsSeparator) return;
      action = m.Action;
    }
    // Called after the lock is released, so an action that sets a new menu can take mu_ even if
    // post_ runs it at once. An item without an action does nothing.
    if (action) post_(std::move(action));
  }

  DBusConnection* conn_;
  const std::string id_, title_;
  // Written before the thread starts and not changed after, so Register reads it without a lock.
  std::string service_;
  std::function<void(std::function<void()>)> post_;
  logging::Logger log_;
  // Written on the tray's thread and read from others, hence atomic.
  std::atomic<bool> usable_{false};
  base::Mutex mu_;
  State state_ GUARDED_BY(mu_);
  // Declared last so that the members its loop uses are built before it.
  std::jthread thread_;
};

}  // namespace

// Moves alpha to the front of each pixel, the byte order the tray protocol asks for: 10, 20, 30,
// 255 becomes 255, 10, 20, 30.
std::vector<uint8_t> ARGB32(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> out(rgba.size());
  // Bytes after the last whole pixel are not read and stay 0 in the result: of 6 bytes, the first
  // 4 are converted.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

// Gives null when there is no session bus to talk to, so the caller has to be ready to run without
// a tray. post is called on the tray's own thread and must allow that.
std::unique_ptr<Tray> NewTray(const std::string& id, const std::string& title,
                              std::function<void(std::function<void()>)> post,
                              const logging::Logger& log) {
  auto address = platform::SessionBusAddress();
  if (!address) return nullptr;
  DBusError err;
  dbus_error_init(&err);
  // A private connection, because a shared one could be in use elsewhere in the process and must
  // not be closed by SniTray.
  DBusConnection* conn = dbus_connection_open_private(address->c_str(), &err);
  // Opening does not introduce us to the bus; register does, and other bus calls have to wait for
  // it. If it fails, conn is set and has to be closed below, unlike after a failed open.
  if (conn == nullptr || !dbus_bus_register(conn, &err)) {
    log.Info("tray: no session bus",
             {{"err", std::string(err.message != nullptr ? err.message : "")}});
    dbus_error_free(&err);
    if (conn != nullptr) {
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
    }
    return nullptr;
  }
  // Keeps libdbus from ending the whole process when the bus goes away; the tray's loop just
  // stops.
  dbus_connection_set_exit_on_disconnect(conn, false);
  return std::make_unique<SniTray>(conn, id, title, std::move(post), log);
}

}  // namespace davevizida::toolkit
