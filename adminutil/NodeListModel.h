// The page list of the main window as a Qt model: rows are filled on demand from the
// corrector's page list (the list view asks only for the rows it shows). Display only: every
// database call goes by row, so names never pass through here.
#pragma once

#include <QAbstractTableModel>

#include <string>

// A page name as shown: UTF-8 when the bytes are valid UTF-8, else Windows-1252, which is what
// a browser sends from a form on a page that names no character set (TextAsUtf8, the rule the
// web pages show names by).
QString DisplayText(const std::string& Bytes);

class TCounterCorrector;

class TNodeListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    TNodeListModel(TCounterCorrector& Corrector, QObject* Parent = nullptr);

    int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;

    // Brackets a change of the corrector's page list (load, reload, close).
    void BeginListChange() { beginResetModel(); }
    void EndListChange() { endResetModel(); }

private:
    TCounterCorrector& Corrector;
};
