// The page list model: two columns, "Node name" and "Hits", read from the corrector row by row.
#include "adminutil/NodeListModel.h"

#include "adminutil/CounterCorrector.h"

#include "platform/StrUtils.h"

namespace {

// ColumnCount follows the last column, so it is the number of columns, 2.
enum TNodeColumn { NameColumn, HitsColumn, ColumnCount };

} // namespace

QString DisplayText(const std::string& Bytes) { return QString::fromStdString(TextAsUtf8(Bytes)); }

TNodeListModel::TNodeListModel(TCounterCorrector& Corrector, QObject* Parent)
    : QAbstractTableModel(Parent), Corrector(Corrector) {}

// A flat table: a valid parent is an item, and items have no children.
int TNodeListModel::rowCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : Corrector.NodeCount(); }

int TNodeListModel::columnCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : ColumnCount; }

QVariant TNodeListModel::data(const QModelIndex& Index, int Role) const {
    // Only the display role is filled; every other role, and an invalid index, gets an empty
    // QVariant.
    if (Role != Qt::DisplayRole || !Index.isValid()) return {};
    // Any column other than NameColumn shows the hits text; both are read from the corrector on
    // each call, never held here.
    return DisplayText(Index.column() == NameColumn ? Corrector.NodeName(Index.row())
                                                    : Corrector.NodeHitsText(Index.row()));
}

QVariant TNodeListModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
    if (Role != Qt::DisplayRole || Orientation != Qt::Horizontal) return {};
    if (Section == NameColumn) return QStringLiteral("Node name");
    if (Section == HitsColumn) return QStringLiteral("Hits");
    return {};
}
