// Builds the genre tree: a builder over one tree control, and throw-away handles on
// its items. Texts are 8-bit; each item keeps its text as given, for lookups. The items belong to the control; discarding a handle or the builder
// leaves them in the tree.
#pragma once

#include <memory>
#include <string>

class QTreeWidget;
class QTreeWidgetItem;
class TVTreeNode;

class TVTreeView {
public:
    // The control items are added to; not owned. Null until SetTreeView.
    QTreeWidget* View = nullptr;

    void SetTreeView(QTreeWidget* view);
    // A new handle on this builder with no item yet.
    std::unique_ptr<TVTreeNode> NewNode();
    // Appends a top-level item after the last one. Throws TVError before SetTreeView.
    std::unique_ptr<TVTreeNode> AddRoot(const std::string& text);

    // An item's text as it was given (8-bit), whatever the screen shows of it.
    static std::string TextOf(const QTreeWidgetItem* item);
};

class TVTreeNode {
public:
    TVTreeView* Tree = nullptr;
    QTreeWidgetItem* Item = nullptr;

    // Appends a child item after the last child of Item. Throws TVError when the
    // handle has no item.
    std::unique_ptr<TVTreeNode> AddChild(const std::string& text);
};
