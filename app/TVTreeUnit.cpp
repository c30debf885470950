/*
 * Fills a tree control with items that carry their original 8-bit text beside the displayed one,
 * through handles that tie an item to its builder.
 */
#include "TVTreeUnit.h"

#include "TVTextUnit.h"

#include <TVErrors.h>

#include <QTreeWidget>

namespace {

QTreeWidgetItem* MakeItem(const std::string& text) {
    auto* item = new QTreeWidgetItem(QStringList{FromAnsi(text)});
    // The raw bytes are kept because FromAnsi cannot be undone: a Windows-1252 text would come
    // back from ToAnsi as UTF-8 and no longer match a lookup key.
    item->setData(0, Qt::UserRole, QByteArray::fromStdString(text));
    return item;
}

}  // namespace

void TVTreeView::SetTreeView(QTreeWidget* view) { View = view; }

std::unique_ptr<TVTreeNode> TVTreeView::NewNode() {
    auto node = std::make_unique<TVTreeNode>();
    node->Tree = this;
    return node;
}

std::unique_ptr<TVTreeNode> TVTreeView::AddRoot(const std::string& text) {
    if (!View) throw TVError("The tree has no control");
    auto node = NewNode();
    node->Item = MakeItem(text);
    View->addTopLevelItem(node->Item);
    return node;
}

std::unique_ptr<TVTreeNode> TVTreeNode::AddChild(const std::string& text) {
    if (!Tree || !Item) throw TVError("The tree node has no item");
    auto node = Tree->NewNode();
    node->Item = MakeItem(text);
    Item->addChild(node->Item);
    return node;
}

std::string TVTreeView::TextOf(const QTreeWidgetItem* item) {
    if (!item) return std::string();
    const QVariant given = item->data(0, Qt::UserRole);
    // An item made without the stored bytes falls back to its shown text, as UTF-8.
    return given.isValid() ? given.toByteArray().toStdString() : ToAnsi(item->text(0));
}
